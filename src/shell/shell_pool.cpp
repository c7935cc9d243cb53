/*
 * Checks a command's syntax, runs it in the session's own bash, and words the result as one text.
 * The pool's mutex guards the list of sessions and the entry that each one points to, and it is
 * held only while these are looked up or changed. An entry's own lock then makes the commands of
 * one bash wait for each other, without holding up other sessions. Entries are shared pointers, so
 * closing a session or clearing out idle shells never destroys a bash under a running command.
 */
#include "shell/shell_pool.h"

#include <algorithm>

#include "base/first_come_lock.h"
#include "base/log.h"
#include "base/secrets.h"
#include "base/text.h"
#include "shell/persistent_shell.h"
#include "shell/syntax_check.h"

namespace zelvane::shell {
namespace {

constexpr std::string_view SILENCE_NOTE =
    "Command killed due to {} silence. Long-running commands must produce output (stdout/stderr) "
    "to demonstrate liveness. Hint: If you expect this command to take longer, add 'echo' "
    "statements to show progress or verify your syntax (e.g., ensure heredocs are closed).";
constexpr std::string_view TIMEOUT_NOTE = "Command was aborted before completion (timeout reached)";
constexpr std::string_view OVERFLOW_NOTE = "Command was aborted before completion";
constexpr std::string_view WAITING_HINT =
    "\nHint: this often happens when the command waits for more input (e.g., an unterminated "
    "heredoc like cat << EOF) in a persistent shell. Prefer core_write/core_edit for file writes.";

// The forced endings are tested before the exit code, since a stopped command has one as well,
// such as 143 for a termination signal. Empty when the command succeeded and its output was read
// whole.
std::string describe_ending(const Execution& execution, const Job& job) {
  const std::uint64_t output_limit = job.output_limit;
  if (execution.ending == Ending::Silenced) {
    return fmt::format(fmt::runtime(SILENCE_NOTE), limit_text(job.silence));
  }
  if (execution.ending == Ending::Overflowed) {
    return fmt::format("{} (its output passed the limit of {} bytes)", OVERFLOW_NOTE, output_limit);
  }
  if (execution.ending == Ending::TimedOut) {
    // The hint about waiting for input is given only when nothing but blanks was printed.
    const bool blank = is_blank(execution.stdout_text) && is_blank(execution.stderr_text);
    return fmt::format("{}{}", TIMEOUT_NOTE, blank ? WAITING_HINT : "");
  }
  std::string note =
      execution.exit_code == 0 ? "" : fmt::format("Exit code {}", execution.exit_code);
  // A cut output can go with exit code 0, in which case this line is the whole note.
  if (execution.output_cut) {
    if (!note.empty()) note += '\n';
    note += fmt::format("Its output passed the limit of {} bytes, and the rest was not read",
                        output_limit);
  }
  return note;
}

std::string combine_output(const Execution& execution, const Job& job) {
  std::string text = execution.stdout_text;
  // With both streams present this newline adds to the one before each note: "out\n" and "err\n"
  // become "out\n\n\nerr\n". A note gets its newline even when nothing precedes it, so a bare
  // failure reads "\nExit code 1".
  if (!text.empty() && !execution.stderr_text.empty()) text += '\n';
  for (const std::string& note : {execution.stderr_text, describe_ending(execution, job)}) {
    if (!note.empty()) text.append("\n").append(note);
  }
  return text.empty() ? "no output" : text;
}

void log_return(const Execution& execution) {
  log::info("[BASH_TOOL] shell.exec() returned, exit_code={}, interrupted={}", execution.exit_code,
            execution.interrupted());
  // A stopped command has already been reported as interrupted, so its exit code is not logged as
  // a failure.
  if (execution.exit_code == 0 || execution.interrupted()) return;
  log::warn("[BASH_TOOL] Command failed with exit code {}", execution.exit_code);
  if (log::enabled(log::Level::Debug)) {
    log::debug("[BASH_TOOL] stderr: {}", execution.stderr_text);
  }
}

// Zero, or text that is no number, leaves the standard limit in force. The variable is looked up
// for each command.
std::uint64_t output_limit(std::uint64_t standard, const Environment& environment) {
  const auto given = environment.get("ZELVANE_SHELL_OUTPUT_LIMIT");
  const auto limit = given ? parse_number<std::uint64_t>(trim(*given)) : std::nullopt;
  return limit && *limit > 0 ? *limit : standard;
}

// An error stored in the request is returned as it is, and so surfaces only where the caller
// unwraps it, after the syntax check.
Result<fs::path> directory_of(const ShellRequest& request) {
  if (request.directory) return *request.directory;
  return current_dir().wrapped("Failed to get current directory");
}

}  // namespace

struct ShellPool::Entry {
  FirstComeLock lock;
  PersistentShell shell;  // Guarded by lock.
};

ShellPool& ShellPool::shared() {
  // Never destroyed, so session shells that end while the program exits still find their pool.
  static auto& pool = *new ShellPool;
  return pool;
}

SessionShell::SessionShell(ShellPool& pool) : pool_(pool) { pool_.join(*this); }

// The pool holds a bare pointer to this object and reads its fields through it, so it must leave
// the list before they are gone.
SessionShell::~SessionShell() {
  close();
  pool_.leave(*this);
}

void SessionShell::close() {
  // Destroyed once the lock is released, and the bash with it unless a command still runs.
  std::shared_ptr<ShellPool::Entry> ended;
  const std::lock_guard lock(pool_.mutex_);
  ended = std::move(entry_);
}

Result<BashCommandOutput> SessionShell::execute_command(const ShellRequest& request,
                                                        const Context& context) {
  const ShellLimits& limits = pool_.limits_;
  const std::string_view command = trim(request.command);
  TRY(check_command_syntax(command, context));
  const std::uint64_t timeout_ms =
      std::min(request.timeout_ms.value_or(limits.longest_timeout_ms), limits.longest_timeout_ms);
  log::info("[BASH_TOOL] execute_command called, timeout={}ms", timeout_ms);
  if (log::enabled(log::Level::Debug)) {
    log::debug("[BASH_TOOL] Command (first 200 chars): {}", scrubbed_head(command, 200));
  }
  TRY(const fs::path directory, directory_of(request));
  log::debug("[BASH_TOOL] Using workdir: {}", path_text(directory));

  // This copy of the pointer keeps bash alive if the session is closed or found idle meanwhile.
  // The place in the queue is declared after it, and so is given up before the entry can be
  // destroyed.
  const auto entry = pool_.entry_for(*this, context.now());
  auto place = entry->lock.join();
  TRY(place.wait(context));
  log::info("[BASH_TOOL] Calling shell.exec()");
  const Job job{command, directory, std::chrono::milliseconds(timeout_ms), limits.silence,
                output_limit(limits.output_limit, context.environment())};
  TRY(const Execution execution, entry->shell.exec(job, context));
  log_return(execution);
  return BashCommandOutput{combine_output(execution, job), execution.exit_code,
                           execution.interrupted(), execution.start_time, execution.end_time};
}

void ShellPool::join(SessionShell& shell) {
  const std::lock_guard lock(mutex_);
  shells_.push_back(&shell);
}

void ShellPool::leave(SessionShell& shell) {
  const std::lock_guard lock(mutex_);
  std::erase(shells_, &shell);
}

std::shared_ptr<ShellPool::Entry> ShellPool::entry_for(SessionShell& shell, Instant now) {
  // Closed once the lock is released.
  std::vector<std::shared_ptr<Entry>> idle;
  const std::lock_guard lock(mutex_);
  if (!shell.entry_) {
    // The asking shell has no entry yet, so it is not counted. With a limit of 2, the third bash
    // is the first to trigger a clearing.
    const auto running = std::ranges::count_if(
        shells_, [](const SessionShell* each) { return each->entry_ != nullptr; });
    if (static_cast<std::size_t>(running) >= limits_.shells) {
      for (SessionShell* each : shells_) {
        if (each->entry_ && now - each->last_use_ >= limits_.idle_time) {
          // Moving the pointer out leaves that session without an entry, so its next command
          // starts a new bash. All shells idle for long enough go, not just one.
          idle.push_back(std::move(each->entry_));
        }
      }
    }
    shell.entry_ = std::make_shared<Entry>();
  }
  shell.last_use_ = now;
  return shell.entry_;
}

}  // namespace zelvane::shell
