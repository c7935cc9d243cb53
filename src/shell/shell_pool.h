#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"

namespace zelvane::shell {

struct ShellLimits {
  Duration silence = std::chrono::seconds(10);
  // Also the limit of a command that names none.
  std::uint64_t longest_timeout_ms = 600'000;
  // No hard cap: with this many shells, a new one makes the idle ones close.
  std::size_t shells = 10;
  Duration idle_time = std::chrono::seconds(300);
  // Of one command's output, in bytes; the variable ZELVANE_SHELL_OUTPUT_LIMIT overrides it.
  std::uint64_t output_limit = std::uint64_t{256} << 20;
};

struct ShellRequest {
  std::string command;
  // Absolute, or why there is none; a syntax error is reported first. The current directory when
  // absent.
  std::optional<Result<fs::path>> directory;
  std::optional<std::uint64_t> timeout_ms;
};

struct BashCommandOutput {
  // Standard output, then standard error and a note on how the command ended; or "no output".
  std::string text;
  int exit_code = 0;
  bool interrupted = false;     // Stopped by the time-out or for its silence.
  std::int64_t start_time = 0;  // Unix milliseconds.
  std::int64_t end_time = 0;
};

class SessionShell;

// The limits that the shells of all sessions share, and those shells, so that many of them make
// the idle ones close. Thread-safe. It must outlive its shells.
class ShellPool {
 public:
  static ShellPool& shared();

  explicit ShellPool(ShellLimits limits = {}) : limits_(limits) {}

  const ShellLimits& limits() const { return limits_; }

 private:
  friend class SessionShell;
  struct Entry;

  void join(SessionShell& shell);
  void leave(SessionShell& shell);
  // The shell's bash, after closing the idle shells of others if there are many.
  std::shared_ptr<Entry> entry_for(SessionShell& shell, Instant now);

  const ShellLimits limits_;
  std::mutex mutex_;
  std::vector<SessionShell*> shells_;  // Guarded by mutex_.
};

// The persistent shell of one session. Its bash starts with the first command, and ends with this
// object or `close`. Thread-safe: its commands run one after another, those of different sessions'
// shells side by side.
class SessionShell {
 public:
  explicit SessionShell(ShellPool& pool = ShellPool::shared());
  SessionShell(const SessionShell&) = delete;
  SessionShell& operator=(const SessionShell&) = delete;
  ~SessionShell();

  // Fails when the command could not be run or `context` ended, not when the command fails.
  Result<BashCommandOutput> execute_command(const ShellRequest& request, const Context& context);

  // Ends bash, once a command that is running has returned; a later command starts another.
  void close();

 private:
  friend class ShellPool;

  ShellPool& pool_;
  std::shared_ptr<ShellPool::Entry> entry_;  // Guarded by the pool's mutex_.
  Instant last_use_;                         // Guarded by the pool's mutex_.
};

}  // namespace zelvane::shell
