#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "base/files.h"

namespace zelvane::testing {

// Waits for the process with this id to exit; false when it outlasts all reasonable patience.
inline bool process_ends(const std::string& pid_text) {
  const Descriptor process(static_cast<int>(syscall(SYS_pidfd_open, std::stoi(pid_text), 0)));
  pollfd exit{process.get(), POLLIN, 0};
  return !process || poll(&exit, 1, 30'000) == 1;
}

}  // namespace zelvane::testing
