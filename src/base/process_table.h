#pragma once

#include <sys/types.h>

#include <map>
#include <optional>

namespace zelvane::inline base {

// A process as /proc shows it.
struct ProcessEntry {
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  bool live = false;  // False for a zombie, which has ended and holds nothing open.
  // In clock ticks since the machine started: with the number, it tells one process from another
  // that has the same number later.
  unsigned long long start_time = 0;
};

// Every process by its number, as far as /proc shows them; none without /proc. A number read here
// may have passed to another process by the time it is used.
std::map<pid_t, ProcessEntry> list_processes();
std::optional<ProcessEntry> read_process(pid_t pid);

}  // namespace zelvane::inline base
