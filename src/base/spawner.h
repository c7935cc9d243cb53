#pragma once

#include <sys/types.h>

#include <array>
#include <memory>
#include <optional>

#include "base/files.h"
#include "base/result.h"

namespace zelvane::inline base {

// What a new child is made of. Everything is ready before it is handed over, as nothing may be
// allocated between the fork and the exec.
struct LaunchPlan {
  const char* program = nullptr;  // A path, as execve takes it.
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* directory = nullptr;  // Null for the current one.
  int folder = -1;                  // A descriptor of the folder to start in, in place of that.
  std::array<int, 3> stdio{};       // The child's standard streams; each above 2.
};

// The process that started a child and will reap it (see below).
class Keeper;

struct Launched {
  pid_t pid = -1;
  std::shared_ptr<Keeper> keeper;  // Null for a child of the host's own.
  Descriptor ended;                // Becomes readable once the child has ended.
};

// Starts a child in a session of its own, with every signal at its default and unblocked, and no
// descriptor of ours but its three streams. Neither it nor anything it starts outlives the host,
// however the host ends.
//
// The child is started by the keeper, a small program beside the module that the first launch
// starts. The keeper is the reaper of every orphan below it, and when the host ends, which closes
// the keeper's socket from the host, it ends all that is left. It keeps each child unreaped, so
// its number stays taken, until `reap`. Where the keeper cannot run, the host starts the child
// itself and it is killed when the host ends, though what it leaves behind may go on: every such
// child is started from one thread that lives as long as the process, since Linux sends that
// signal when the thread that started the child ends. Thread-safe; waits only for the exec.
//
// A keeper that has been killed, or does not answer within a few seconds, is replaced at the next
// launch, once what its children left running in their sessions has been ended; a launch that it
// did not answer fails of kind TimedOut. Fails of kind Busy where the host lacks descriptors,
// memory or processes at that moment, when starting the keeper too: the next launch tries again.
Result<Launched> launch(const LaunchPlan& plan);

// Whether the child's number is still its own, so that its process group may be signalled: until
// it is reaped, unless it has ended beneath a keeper that is gone.
bool number_held(const Launched& child);

// The process that everything the child starts stays beneath: its keeper, or the host where the
// host started it.
pid_t keeper_pid(const Launched& child);

// Reaps a child that has ended or been sent SIGKILL, waiting for its end if need be, and gives its
// status as waitpid does; none when it was reaped elsewhere (a host that ignores SIGCHLD) or its
// keeper is gone. Fails of kind TimedOut where the keeper does not answer, which is then ended
// with all its children, as if it had been killed: the next launch starts another.
Result<std::optional<int>> reap(const Launched& child);

}  // namespace zelvane::inline base
