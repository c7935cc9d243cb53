#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/first_come_lock.h"
#include "base/log.h"
#include "base/process.h"
#include "base/thread_pool.h"
#include "base/utf8.h"
#include "mcp/credentials.h"
#include "mcp/transport.h"

namespace zelvane::mcp {
namespace {

using namespace std::chrono_literals;

// A server's output ends a moment before its exit status is there.
constexpr Duration EXIT_WAIT = 1s;
constexpr std::string_view STREAM_ENDED = "MCP Stdio stream ended";

std::string describe_exit(const ExitStatus& status) {
  if (status.signal != 0) {
    // The glibc description, which unlike strsignal's text is never rewritten by another thread.
    const char* description = sigdescr_np(status.signal);
    return fmt::format("its process was ended by signal {} ({})", status.signal,
                       description ? description : "unknown signal");
  }
  return fmt::format("its process exited with status {}", status.code);
}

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
    return watch(std::move(child));
  }

  bool is_connected() const override { return input_.is_open(); }
  // The server no longer talks: only a new process can serve. The process started may have ended
  // long before, as a launcher does that starts the server in a session of its own and exits.
  bool needs_new_connection() const override { return has_ended() || write_failed_; }

 private:
  Result<void> send(const net::RpcMessage& message, const Context& context) override {
    std::string line = message.text() + '\n';
    auto place = writing_.join();
    TRY(place.wait(context));
    // The torn line is ended, not completed: its call was given up and must not run after all.
    if (line_torn_) line.insert(0, "\n");
    auto written = input_.write(line, context);
    line_torn_ = !written;
    // A write given up by its caller leaves the connection as it was.
    if (!written && context.check()) write_failed_ = true;
    // Most often the server has exited, which says more than a broken pipe.
    if (!written && has_exited(context)) return fail(ended());
    return written;
  }

  // Retires the process once the connection is closed. One that exits first is noted with how it
  // ended, and what it left running in its process group is ended with it, since that could keep
  // its output open and its death unnoticed. What it wrote before it exited is still read, and
  // what it started outside its group (a launcher's server) is still heard: the connection ends
  // with the output.
  Result<void> watch(ChildProcess child) {
    return start_task([this, child = std::move(child)]() mutable {
      pollfd exit{child.exit_descriptor(), POLLIN, 0};
      if (!lifetime().poll({&exit, 1})) return retire(std::move(child));
      child.kill();
      const std::lock_guard lock(exit_mutex_);
      exit_status_ = child.try_wait();
      exited_.notify_all();
    });
  }

  // Whether the process has exited, waiting a moment for it.
  bool has_exited(const Context& context) {
    std::unique_lock lock(exit_mutex_);
    const Context brief = context.with_timeout(EXIT_WAIT);
    std::ignore = brief.wait(exited_, lock, [this] { return exit_status_.has_value(); });
    return exit_status_.has_value();
  }

  // Why there is no more to read, with how the process ended once it has.
  Error ended() const {
    const std::lock_guard lock(exit_mutex_);
    if (!exit_status_) return Error(std::string(STREAM_ENDED));
    return Error(describe_exit(*exit_status_)).prefixed(STREAM_ENDED);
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
        std::ignore = has_exited(lifetime());
        return ended();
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
  std::atomic<bool> write_failed_ = false;
  mutable std::mutex exit_mutex_;
  std::condition_variable_any exited_;
  std::optional<ExitStatus> exit_status_;  // Guarded by exit_mutex_.
};

}  // namespace

TransportPtr make_stdio_transport(const config::McpServerConfig& server, const Context& context) {
  return std::make_shared<StdioTransport>(server, context);
}

}  // namespace zelvane::mcp
