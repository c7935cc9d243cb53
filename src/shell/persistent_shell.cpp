#include "shell/persistent_shell.h"

#include <algorithm>
#include <atomic>
#include <csignal>

#include "base/log.h"
#include "base/process_table.h"
#include "base/saturating.h"
#include "base/secrets.h"
#include "base/text.h"
#include "shell/capture_file.h"
#include "shell/process_groups.h"

namespace zelvane::shell {
namespace {

using namespace std::chrono_literals;

constexpr int INTERRUPTED_EXIT_CODE = 128 + SIGTERM;
constexpr Duration CHECK_INTERVAL = 1s;
constexpr int CHECKS_PER_WARNING = 5;
constexpr Duration SHELL_ANSWER_LIMIT = 10s;
constexpr Duration TERMINATION_GRACE = 250ms;

// Reports the command's process group and, when it has ended, its exit code. Job control is on
// just long enough to make the group. The command is one word to `eval`, so nothing in it can
// break the frame. While it runs, a second job waits for the end of the shell's input, which means
// that the host is gone, and cleans up in its place.
constexpr char FRAME[] = R"(set -m
(
  set +m
  echo zelvane-group:$BASHPID
  exec </dev/null >>{stdout} 2>>{stderr} || exit
  cd -- {directory} || exit 1
  eval -- {command}
) & {{
  set +m
  zelvane_job=$!
  {{
    read -r
    kill -KILL $$
    rm -f -- {stdout} {stderr} {status}
    kill -- -$zelvane_job && sleep 1 && kill -KILL -- -$zelvane_job
  }} <&0 >/dev/null &
  wait $zelvane_job
  zelvane_status=$?
  echo $zelvane_status >>{status}
  kill -KILL $!
  wait $!
  echo zelvane-exit:$zelvane_status
}}
)";
constexpr std::string_view GROUP_REPORT = "zelvane-group:";
constexpr std::string_view EXIT_REPORT = "zelvane-exit:";

// Whether the command that leads `group` has yet to end; the shell reports its end once it has
// reaped it. Where /proc cannot tell, it is taken to run, and so is stopped.
bool runs(pid_t group) {
  if (::kill(group, 0) != 0 && errno == ESRCH) return false;
  const auto command = read_process(group);
  return !command || (command->live && command->group == group);
}

std::string quote(std::string_view text) { return "'" + replace_all(text, "'", "'\\''") + "'"; }

// Nanoseconds since the Unix epoch, and never the same twice.
std::int64_t unique_stamp() {
  static std::atomic<std::int64_t> last = 0;
  const std::int64_t now = unix_time_ns();
  std::int64_t seen = last;
  while (!last.compare_exchange_weak(seen, std::max(now, seen + 1))) continue;
  return std::max(now, seen + 1);
}

void log_outcome(const Execution& execution) {
  log::info("[BASH_EXEC] Command execution completed: exit_code={}, interrupted={}, duration={}ms",
            execution.exit_code, execution.interrupted(),
            execution.end_time - execution.start_time);
  if (execution.exit_code == 0 || !log::enabled(log::Level::Warn)) return;
  log::warn("[BASH_EXEC] Command failed with exit_code {}, stderr (first 500 chars): {}",
            execution.exit_code, scrubbed_head(execution.stderr_text, 500));
  if (execution.stdout_text.empty() || !log::enabled(log::Level::Debug)) return;
  log::debug("[BASH_EXEC] stdout (first 500 chars): {}", scrubbed_head(execution.stdout_text, 500));
}

}  // namespace

struct PersistentShell::Captures {
  CaptureFile output;
  CaptureFile errors;
  CaptureFile status;

  static Result<Captures> create(std::uint64_t limit, const Context& context) {
    // The command runs in another directory, where a relative path would lead elsewhere.
    const fs::path folder = current_dir_or_dot() / context.environment().temp_dir();
    const std::int64_t stamp = unique_stamp();
    const auto capture = [&](std::string_view kind) {
      return CaptureFile::create(folder / fmt::format("zelvane-{}-{}", kind, stamp), limit);
    };
    TRY(auto output, capture("stdout"));
    TRY(auto errors, capture("stderr"));
    TRY(auto status, capture("status"));
    return Captures{std::move(output), std::move(errors), std::move(status)};
  }

  // The status is written by the shell itself, which closes it at once.
  void held_in(pid_t session) {
    output.may_be_held_in(session);
    errors.may_be_held_in(session);
  }

  bool has_status() const { return status.size() > 0; }
  bool overflows(std::uint64_t limit) const {
    return saturating_add(std::uint64_t{output.size()}, std::uint64_t{errors.size()}) > limit;
  }
  bool silent() const { return !has_status() && output.size() == 0 && errors.size() == 0; }

  // A command may have ended by itself just as its time ran out.
  Result<Execution> interrupt(Ending ending, const Context& context) const {
    TRY(const std::string code, status.excerpt(context));
    return Execution{ending, parse_number<int>(trim(code)).value_or(INTERRUPTED_EXIT_CODE)};
  }

  void log_contents(const Context& context) const {
    log::debug("[BASH_EXEC] stdout_file exists: {}", path_exists(output.path()));
    log::debug("[BASH_EXEC] stderr_file exists: {}", path_exists(errors.path()));
    log::debug("[BASH_EXEC] status_file exists: {}", has_status());
    log::debug("[BASH_EXEC] stdout length: {}", output.size());
    log::debug("[BASH_EXEC] stderr length: {}", errors.size());
    log::debug("[BASH_EXEC] exit_code_str: {}", trim(status.excerpt(context).value_or("")));
  }

  void log_progress(std::string_view command, int check, Duration elapsed) const {
    if (log::enabled(log::Level::Info)) {
      log::info(
          "[BASH_EXEC] [Loop#{}] Still executing command ({}s elapsed): [CMD_START]{}[CMD_END]",
          check, elapsed / 1s, command);
    }
    if (check % CHECKS_PER_WARNING == 0) {
      log::warn(
          "[BASH_EXEC] Still waiting for command completion, elapsed={}ms, loop_count={}, "
          "status_file_exists={}",
          whole_ms(elapsed), check, has_status());
    }
    log::debug(
        "[BASH_EXEC] Periodic check: elapsed={}ms, loop_count={}, status_file_exists={}, "
        "stdout_size={}, stderr_size={}",
        whole_ms(elapsed), check, has_status(), output.size(), errors.size());
  }
};

Result<Execution> PersistentShell::exec(const Job& job, const Context& context) {
  TRY(context.check());
  TRY(ensure_running(context));
  log::info("[BASH_EXEC] Starting command execution, timeout={}ms", whole_ms(job.timeout));
  if (log::enabled(log::Level::Debug)) {
    log::debug("[BASH_EXEC] Command (first 200 chars): {}", scrubbed_head(job.command, 200));
  }
  const std::int64_t start_time = unix_time_ms();
  TRY(Captures captures, Captures::create(job.output_limit, context));

  // Not cancellable: a command can only be stopped once its group is known.
  const auto group = launch(job, captures, context.detached().with_timeout(SHELL_ANSWER_LIMIT));
  if (!group) {
    retire(*std::exchange(bash_, std::nullopt));
    return fail(group.error());
  }
  // The shell leads a session of its own, which its commands and their jobs stay in.
  captures.held_in(bash_->pid());
  auto watched = watch(job, captures, *group, context);
  log::info("[BASH_EXEC] Wait loop finished, duration={}ms", unix_time_ms() - start_time);
  if (!watched || watched->interrupted() || bash_->try_wait()) {
    kill_child_processes(*group, context.detached());
    const auto ended = std::exchange(bash_, std::nullopt)->kill_and_reap();
    if (watched && !ended) return fail(ended.error());
  }

  TRY(Execution execution, std::move(watched));
  const auto kept = static_cast<std::size_t>(
      std::min<std::uint64_t>(job.output_limit, std::numeric_limits<std::size_t>::max()));
  TRY(execution.stdout_text, captures.output.excerpt(context, kept));
  TRY(execution.stderr_text, captures.errors.excerpt(context, kept));
  execution.output_cut = captures.output.size() > kept || captures.errors.size() > kept;
  if (log::enabled(log::Level::Debug)) captures.log_contents(context);
  execution.start_time = start_time;
  execution.end_time = unix_time_ms();
  log_outcome(execution);
  return execution;
}

Result<void> PersistentShell::ensure_running(const Context& context) {
  if (bash_ && !bash_->try_wait()) return {};
  const Command command{.program = "bash", .environment = {{"GIT_EDITOR", "true"}}};
  TRY(auto child, ChildProcess::spawn(command, context).wrapped("Failed to spawn bash process"));
  reports_.emplace(std::move(child.output()));
  bash_.emplace(std::move(child));
  return {};
}

Result<pid_t> PersistentShell::launch(const Job& job, const Captures& captures,
                                      const Context& context) {
  TRY(bash_->input().write(fmt::format(FRAME, fmt::arg("command", quote(job.command)),
                                       fmt::arg("directory", quote(job.directory.native())),
                                       fmt::arg("stdout", quote(captures.output.path().native())),
                                       fmt::arg("stderr", quote(captures.errors.path().native())),
                                       fmt::arg("status", quote(captures.status.path().native()))),
                           context));
  log::debug("[BASH_EXEC] Command written to stdin, starting wait loop");
  log::debug("[BASH_EXEC] Status file: {}", path_text(captures.status.path()));
  return read_report(GROUP_REPORT, context);
}

Result<Execution> PersistentShell::watch(const Job& job, const Captures& captures, pid_t group,
                                         const Context& context) {
  const Instant start = context.now();
  const Context limited = context.with_timeout(job.timeout);
  for (int check = 1;; ++check) {
    const auto code = await_exit(job, captures, group,
                                 limited.with_timeout(std::min(CHECK_INTERVAL, job.silence)));
    if (code && !*code) {
      log::error("[BASH_EXEC] Output limit of {} bytes passed. Killing command.", job.output_limit);
      return captures.interrupt(Ending::Overflowed, context);
    }
    if (code) {
      log::info("[BASH_EXEC] Status file detected, breaking wait loop");
      return Execution{Ending::Finished, **code};
    }
    TRY(context.check());
    if (!code.error().is(ErrorKind::TimedOut)) return fail(code.error());

    const Duration elapsed = context.now() - start;
    captures.log_progress(job.command, check, elapsed);
    if (elapsed >= job.silence && captures.silent()) {
      log::error(
          "[BASH_EXEC] Silence timeout: No output or completion for {}. "
          "Killing command to prevent hang.",
          limit_text(job.silence));
      return captures.interrupt(Ending::Silenced, context);
    }
    if (limited.expired()) {
      log::error("[BASH_EXEC] Command timeout reached after {}ms (timeout was set to {}ms)",
                 whole_ms(elapsed), whole_ms(job.timeout));
      return captures.interrupt(Ending::TimedOut, context);
    }
  }
}

// The exit code, or none once the output has passed its limit while the command still runs. A
// command that has ended by itself has finished, whatever it printed.
Result<std::optional<int>> PersistentShell::await_exit(const Job& job, const Captures& captures,
                                                       pid_t group, const Context& context) {
  for (;;) {
    const auto code = read_exit_code(context.with_timeout(CaptureFile::SIZE_CHECK_INTERVAL));
    if (code) return *code;
    if (!code.error().is(ErrorKind::TimedOut) || context.expired()) return fail(code.error());
    if (captures.overflows(job.output_limit) && runs(group)) return std::nullopt;
  }
}

// A command that ends the shell itself gets the shell's status.
Result<int> PersistentShell::read_exit_code(const Context& context) {
  auto code = read_report(EXIT_REPORT, context);
  if (code || !code.error().is(ErrorKind::NotFound)) return code;
  TRY(const ExitStatus status, bash_->wait(context));
  return status.code;
}

// Passes over other lines, which a start-up file named by BASH_ENV may print. Fails with
// ErrorKind::NotFound when the shell's output has ended.
Result<int> PersistentShell::read_report(std::string_view label, const Context& context) {
  for (;;) {
    TRY(const auto line, reports_->read_line(context));
    if (!line) return fail(ErrorKind::NotFound, "the shell ended unexpectedly");
    const std::size_t at = line->rfind(label);
    if (at == std::string::npos) continue;
    if (const auto number = parse_number<int>(line->substr(at + label.size()))) return *number;
  }
}

// Asks first, so that programs such as git can remove their lock files.
void PersistentShell::kill_child_processes(pid_t group, const Context& context) {
  log::warn("[BASH_EXEC] Killing child processes of PID {}", bash_->pid());
  const std::set<pid_t> groups = groups_started_from({group});
  const auto signal_all = [&](int signal) {
    return std::ranges::count_if(groups, [&](pid_t each) { return ::kill(-each, signal) == 0; });
  };
  signal_all(SIGTERM);
  const Context grace = context.with_timeout(TERMINATION_GRACE);
  while (signal_all(0) > 0 && grace.sleep_for(5ms)) continue;
  signal_all(SIGKILL);
  // By the time it reports, the shell has reaped its children.
  std::ignore = read_exit_code(context.with_timeout(CHECK_INTERVAL));
}

std::string limit_text(Duration limit) {
  const std::int64_t milliseconds = whole_ms(limit);
  if (milliseconds % 1'000 == 0) return fmt::format("{}s", milliseconds / 1'000);
  return fmt::format("{}ms", milliseconds);
}

}  // namespace zelvane::shell
