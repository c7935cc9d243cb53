#pragma once

#include <sys/types.h>

// The children that have been started and not yet reaped, so that none outlives the host. When
// the process exits, at the end of its work or through `exit`, each of them gets its input closed;
// one that does not end at that gets SIGTERM, then SIGKILL after a short grace, its whole process
// group with it. When the host is killed outright, what is left is ended by the keeper (see
// spawner.h). Thread-safe.
namespace zelvane::inline base {

// `exited` becomes readable when the child has ended; `input` is our end of its standard input,
// or -1.
void note_child(pid_t pid, int exited, int input);
// Comes before the child is reaped, as its number may be someone else's after that.
void forget_child(pid_t pid);

}  // namespace zelvane::inline base
