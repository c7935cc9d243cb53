#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/pipe.h"
#include "base/process_table.h"
#include "base/spawner.h"

namespace zelvane::inline base {

// `Given` hands the child a descriptor of ours, which it shares and we keep.
enum class Stdio { Null, Pipe, Given };

struct Command {
  std::string program;  // Looked up in the child's PATH unless it holds a "/".
  std::vector<std::string> args;
  fs::path directory;  // Empty for the current one.
  // A folder to start in instead of `directory`, where its name could be swapped for a link.
  const Descriptor* folder = nullptr;
  Environment::Variables environment;  // Set on top of the Context's variables.
  Stdio input = Stdio::Pipe;
  Stdio output = Stdio::Pipe;
  Stdio errors = Stdio::Null;
  const Descriptor* given_input = nullptr;  // For `input` of Stdio::Given.
};

struct ExitStatus {
  int code = 0;    // 128 + `signal` when a signal ended the process.
  int signal = 0;  // 0 when it exited by itself.

  bool success() const { return code == 0; }
};

// A child in a session and process group of its own, away from the host's terminal, which never
// outlives the host (see live_children.h). Destroying one that has not been waited for kills that
// group and reaps the child. Not thread-safe, except that each of the three pipes may be used by,
// or moved to, a thread of its own.
class ChildProcess {
 public:
  // Fails with the system's error: of kind NotFound when there is no such program.
  static Result<ChildProcess> spawn(const Command& command, const Context& context);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  pid_t pid() const { return launched_.pid; }
  Pipe& input() { return input_; }
  Pipe& output() { return output_; }
  Pipe& errors() { return errors_; }

  // Becomes readable when the child has exited, for `Context::poll`.
  int exit_descriptor() const { return launched_.ended.get(); }
  // The status, once the child has exited.
  std::optional<ExitStatus> try_wait();
  Result<ExitStatus> wait(const Context& context);
  // Kills the whole process group and reaps the child.
  void kill();
  // The same, failing where the child's keeper does not answer, which is then ended with all its
  // children (see spawner.h): the child is gone all the same.
  Result<void> kill_and_reap();

  // Whether a live process beneath the keeper, the child or another, holds one of its pipes.
  bool pipes_held() const;
  // Kills every process beneath the keeper that holds one of the child's pipes, whatever session or
  // group it moved to, as a server that a launcher started does, or a helper left behind; the
  // orphans that the keeper adopted included, the host never. Also once the child is reaped.
  void kill_pipe_holders() const;

 private:
  ChildProcess() = default;

  // Once the child has ended, or has been sent SIGKILL. The status is -1 where it cannot be known.
  Result<ExitStatus> reap();

  Launched launched_;
  pid_t keeper_ = -1;
  std::set<FileId> pipes_;  // The three pipes that the child was given, as far as they were.
  std::optional<ExitStatus> status_;
  Pipe input_;
  Pipe output_;
  Pipe errors_;
};

// What the end of a child reaches: its process group, or also every process that holds one of its
// pipes (see ChildProcess::kill_pipe_holders).
enum class Reach { Group, PipeHolders };

// Closes the child's input and, off the caller's thread, gives it `grace` to end, and with
// Reach::PipeHolders every holder of its pipes too; then kills what is left and reaps the child.
void retire(ChildProcess child, Duration grace = std::chrono::seconds(2),
            Reach reach = Reach::Group);

struct ProcessOutput {
  ExitStatus status;
  std::string output;
  std::string errors;
};

// Runs a program that prints little to its end, with `input` as its standard input.
Result<ProcessOutput> run_process(Command command, std::string_view input, const Context& context);

// The executable that `program` names, by the PATH of `environment`.
std::optional<fs::path> find_program(std::string_view program, const Environment& environment);

}  // namespace zelvane::inline base
