#pragma once

#include <sys/types.h>

#include <compare>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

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

// A file as the system knows it, whatever its names, or none.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;

  auto operator<=>(const FileId&) const = default;
};

// For each file of `wanted` that a live process of one of `sessions` holds open, a path through
// that process's descriptor ("/proc/PID/fd/N"), which leads to it for as long as the descriptor
// stays open and keeps its number. Of the `processes` that `list_processes` gave.
std::map<FileId, std::string> find_holders(const std::set<FileId>& wanted,
                                           const std::set<pid_t>& sessions,
                                           const std::map<pid_t, ProcessEntry>& processes);

// The live processes beneath `root` (its descendants, and so the orphans that it adopted), without
// `root` itself, that hold one of `wanted` open, whatever session or group they moved to. Of the
// `processes` that `list_processes` gave.
std::map<pid_t, ProcessEntry> holders_beneath(pid_t root, const std::set<FileId>& wanted,
                                              const std::map<pid_t, ProcessEntry>& processes);

// Sends `signal` to `pid`, a process listed as `listed` a moment ago, unless `same` finds that the
// number has passed to another process since. Where pidfds are refused, the number is used as it
// was read: numbers are handed out in turn, so it is another's only if they wrapped around.
void signal_listed(pid_t pid, int signal, const std::function<bool(const ProcessEntry& now)>& same);

}  // namespace zelvane::inline base
