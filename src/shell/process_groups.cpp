#include "shell/process_groups.h"

namespace zelvane::shell {
namespace {

void add_groups_started(std::set<pid_t>& groups, const std::map<pid_t, ProcessEntry>& processes) {
  for (std::size_t known = 0; known != groups.size();) {
    known = groups.size();
    for (const auto& [id, process] : processes) {
      const auto parent = processes.find(process.parent);
      // Only a leader has made its group; the others may have joined someone else's.
      if (id == process.group && parent != processes.end() &&
          groups.contains(parent->second.group) && parent->second.session == process.session) {
        groups.insert(process.group);
      }
    }
  }
}

}  // namespace

std::set<pid_t> groups_started_from(std::set<pid_t> groups) {
  add_groups_started(groups, list_processes());
  return groups;
}

}  // namespace zelvane::shell
