#pragma once

#include <sys/types.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/pipe.h"
#include "base/process.h"

namespace zelvane::shell {

enum class Ending { Finished, Silenced, TimedOut, Overflowed };

struct Execution {
  Ending ending = Ending::Finished;
  int exit_code = 0;
  std::string stdout_text;  // Both as `CaptureFile::excerpt` gives them.
  std::string stderr_text;
  std::int64_t start_time = 0;  // Unix milliseconds.
  std::int64_t end_time = 0;
  bool output_cut = false;  // A stream passed the output limit, and the rest of it was not read.

  bool interrupted() const { return ending != Ending::Finished; }
};

struct Job {
  std::string_view command;
  fs::path directory;
  Duration timeout;
  Duration silence;  // A command that has printed nothing at all by then is stopped.
  // A command whose output passes this many bytes is stopped, and only that much is read.
  std::uint64_t output_limit = std::numeric_limits<std::uint64_t>::max();
};

// A limit of a job as its messages name it: "10s", or "50ms" where it is no whole second.
std::string limit_text(Duration limit);

// A bash process that runs one command after another, each in a subshell with a process group of
// its own. If the host ends, so do the shell and the command it is running. Not thread-safe.
class PersistentShell {
 public:
  // Starts bash when it is not running. A command that is stopped, by its limits or by `context`,
  // loses its whole process group, and the next gets a new shell. Background jobs that earlier
  // commands left are not touched.
  Result<Execution> exec(const Job& job, const Context& context);

 private:
  struct Captures;

  Result<void> ensure_running(const Context& context);
  Result<pid_t> launch(const Job& job, const Captures& captures, const Context& context);
  Result<Execution> watch(const Job& job, const Captures& captures, pid_t group,
                          const Context& context);
  Result<std::optional<int>> await_exit(const Job& job, const Captures& captures, pid_t group,
                                        const Context& context);
  Result<int> read_exit_code(const Context& context);
  Result<int> read_report(std::string_view label, const Context& context);
  void kill_child_processes(pid_t group, const Context& context);

  std::optional<ChildProcess> bash_;
  std::optional<PipeReader> reports_;  // The shell's own output: two lines for each command.
};

}  // namespace zelvane::shell
