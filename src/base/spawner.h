#pragma once

#include <sys/types.h>

#include <array>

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

// Starts a child in a session of its own, with every signal at its default and unblocked, and no
// descriptor of ours but its three streams. It is killed when the host ends, however that
// happens: every child is started from one thread that lives as long as the process, since
// Linux sends that signal when the thread that started the child ends. Thread-safe; waits only
// for the exec.
Result<pid_t> launch(const LaunchPlan& plan);

}  // namespace zelvane::inline base
