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
// How long a server whose process has exited has to answer a ping.
constexpr Duration PING_LIMIT = 5s;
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

// A server run as `python` (a skill's index.py, say) runs as `python3` where there is no `python`,
// as on Debian and Ubuntu; the entry keeps its "python".
Command with_python_found(Command command, const Context& context) {
  Environment::Variables variables = command.environment;
  variables.insert(context.environment().variables().begin(),
                   context.environment().variables().end());
  const Environment environment(std::move(variables));
  if (command.program == "python" && !find_program("python", environment) &&
      find_program("python3", environment)) {
    command.program = "python3";
  }
  return command;
}

class StdioTransport final : public McpTransport {
 public:
  StdioTransport(const config::McpServerConfig& server, fs::path directory, const Context& context)
      : McpTransport(context),
        credentials_(server),
        command_{.program = server.command,
                 .args = server.args,
                 .directory = std::move(directory),
                 .environment = {server.env.begin(), server.env.end()},
                 .errors = Stdio::Pipe} {}

  Result<void> start(const Context& context) override {
    TRY(ChildProcess child, ChildProcess::spawn(with_python_found(command_, context), context)
                                .prefixed("Failed to spawn MCP server"));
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
  bool needs_new_connection() const override { return has_ended() || write_failed_ || crashed_; }

  // The process started has exited and its output is still open: a launcher that started the
  // server elsewhere, or a server that crashed and left a helper holding its output. Only the
  // server can tell which, and it is asked while no request of ours waits, as a server busy with
  // one may not answer at once.
  void probe(const Context& context) override {
    const std::lock_guard asking(asking_);
    if (!is_in_doubt() || awaits_any_response()) return;
    // Any answer, an error too, comes from a server that reads and writes.
    if (request("ping", std::nullopt, context.with_timeout(PING_LIMIT))) {
      const std::lock_guard lock(exit_mutex_);
      served_after_exit_ = true;
      return;
    }
    // A wait cut short by the caller tells nothing.
    if (!context.check() || needs_new_connection()) return;
    log::warn("MCP server {} did not answer a ping within {}s: it is taken for crashed ({})",
              command_.program, whole_ms(PING_LIMIT) / 1000, ended().message());
    crashed_ = true;
    close();
  }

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

  // The process started may exit long before the server ends, as a launcher does (see
  // `supervise`); its status is kept for the message that tells why the server is gone.
  Result<void> watch(ChildProcess child) {
    return supervise(std::move(child), input_, [this](std::optional<ExitStatus> status) {
      const std::lock_guard lock(exit_mutex_);
      exit_status_ = status;
      exited_.notify_all();
    });
  }

  bool is_in_doubt() const { return process_exited() && !has_ended() && !crashed_; }

  // Whether the process has exited, waiting a moment for it.
  bool has_exited(const Context& context) {
    std::unique_lock lock(exit_mutex_);
    const Context brief = context.with_timeout(EXIT_WAIT);
    std::ignore = brief.wait(exited_, lock, [this] { return exit_status_.has_value(); });
    return exit_status_.has_value();
  }

  // Why there is no more to read, with how the process ended once it has. A process that exited
  // before the server last answered was a launcher, and its status is none of the server's.
  Error ended() const {
    const std::lock_guard lock(exit_mutex_);
    if (!exit_status_) return Error(std::string(STREAM_ENDED));
    if (served_after_exit_) {
      return Error("the server that its process started has ended").prefixed(STREAM_ENDED);
    }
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
  std::atomic<bool> crashed_ = false;  // Once the server did not answer a ping.
  std::mutex asking_;                  // Held by the ping of `probe`.
  mutable std::mutex exit_mutex_;
  std::condition_variable_any exited_;
  std::optional<ExitStatus> exit_status_;  // Guarded by exit_mutex_.
  bool served_after_exit_ = false;         // Guarded by exit_mutex_.
};

}  // namespace

TransportPtr make_stdio_transport(const config::McpServerConfig& server, fs::path directory,
                                  const Context& context) {
  return std::make_shared<StdioTransport>(server, std::move(directory), context);
}

}  // namespace zelvane::mcp
