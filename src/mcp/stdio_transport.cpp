#include "base/first_come_lock.h"
#include "base/log.h"
#include "base/process.h"
#include "base/thread_pool.h"
#include "base/utf8.h"
#include "mcp/credentials.h"
#include "mcp/transport.h"

namespace zelvane::mcp {
namespace {

// Runs to the end of the pipe, so that what a server says while it shuts down is logged too.
void log_mcp_server_stderr(Pipe errors, const Credentials& credentials, const Context& context) {
  const auto log_line = [&](std::string line) {
    if (!is_valid_utf8(line)) return;
    log::info("[MCP_SERVER_LOG] {}", credentials.hidden_in(std::move(line)));
  };
  PipeReader(std::move(errors)).for_each_line(log_line, context);
}

class StdioTransport final : public McpTransport {
 public:
  StdioTransport(const config::McpServerConfig& server, const Context& context)
      : McpTransport(context),
        credentials_(server),
        command_{.program = server.command,
                 .args = server.args,
                 .environment = {server.env.begin(), server.env.end()},
                 .errors = Stdio::Pipe} {}

  Result<void> start(const Context& context) override {
    TRY(ChildProcess child,
        ChildProcess::spawn(command_, context).prefixed("Failed to spawn MCP server"));
    input_ = std::move(child.input());
    TRY(run_in_background([errors = std::move(child.errors()), credentials = credentials_,
                           unending = context.detached()]() mutable {
      log_mcp_server_stderr(std::move(errors), credentials, unending);
    }));
    TRY(start_task([this, output = std::move(child.output())]() mutable {
      end(read_messages(PipeReader(std::move(output))));
      close();
    }));
    return supervise(std::move(child));
  }

  bool is_connected() const override { return input_.is_open(); }

 private:
  Result<void> send(const net::RpcMessage& message, const Context& context) override {
    std::string line = message.text() + '\n';
    auto place = writing_.join();
    TRY(place.wait(context));
    // The torn line is ended, not completed: its call was given up and must not run after all.
    if (line_torn_) line.insert(0, "\n");
    auto written = input_.write(line, context);
    line_torn_ = !written;
    return written;
  }

  // Returns why there is no more to read.
  Error read_messages(PipeReader output) {
    constexpr std::string_view READ_FAILURE = "Failed to read from MCP Stdio";
    for (;;) {
      const auto line = output.read_line(lifetime());
      if (!line) {
        Error problem = line.error().prefixed(READ_FAILURE);
        if (!problem.is(ErrorKind::TooLarge)) return problem;
        fail_waiting(problem);
      } else if (!*line) {
        return Error("MCP Stdio stream ended");
      } else if (!is_valid_utf8(**line)) {
        fail_waiting(Error(std::string(NOT_UTF8)).prefixed(READ_FAILURE));
      } else {
        // Many servers print their own log lines between the messages.
        std::ignore = dispatch(**line);
      }
    }
  }

  const Credentials credentials_;
  const Command command_;
  FirstComeLock writing_;
  Pipe input_;              // Guarded by writing_.
  bool line_torn_ = false;  // Guarded by writing_.
};

}  // namespace

TransportPtr make_stdio_transport(const config::McpServerConfig& server, const Context& context) {
  return std::make_shared<StdioTransport>(server, context);
}

}  // namespace zelvane::mcp
