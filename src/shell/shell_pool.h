#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/files.h"

namespace zelvane::shell {

struct ShellLimits {
  Duration silence = std::chrono::seconds(10);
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
  std::optional<std::string> session_id;
};

struct BashCommandOutput {
  // Standard output, then standard error and a note on how the command ended; or "no output".
  std::string text;
  int exit_code = 0;
  bool interrupted = false;     // Stopped by the time-out or for its silence.
  std::int64_t start_time = 0;  // Unix milliseconds.
  std::int64_t end_time = 0;
};

// A persistent shell for each session. Thread-safe: the commands of one session run one after
// another, those of different sessions side by side.
class ShellPool {
 public:
  static ShellPool& shared();

  explicit ShellPool(ShellLimits limits = {}) : limits_(limits) {}

  // Fails when the command could not be run or `context` ended, not when the command fails.
  Result<BashCommandOutput> execute_command(const ShellRequest& request, const Context& context);

 private:
  struct Entry;

  std::shared_ptr<Entry> entry_for(const std::string& key, Instant now);

  const ShellLimits limits_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;  // Guarded by mutex_.
};

}  // namespace zelvane::shell
