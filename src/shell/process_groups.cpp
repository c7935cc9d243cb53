#include "shell/process_groups.h"

#include <map>
#include <optional>

#include "base/files.h"
#include "base/text.h"

namespace zelvane::shell {
namespace {

struct Process {
  pid_t parent;
  pid_t group;
  pid_t session;
};

// The line is "pid (name) state parent group session ...", and the name may hold anything.
std::optional<Process> read_process(const fs::path& folder) {
  const std::string line = read_file(folder / "stat").value_or("");
  const auto fields = split_words(std::string_view(line).substr(line.rfind(')') + 1));
  if (fields.size() < 4) return std::nullopt;
  const auto id_at = [&](std::size_t at) { return parse_number<pid_t>(fields[at]).value_or(0); };
  return Process{id_at(1), id_at(2), id_at(3)};
}

std::map<pid_t, Process> list_processes() {
  std::map<pid_t, Process> processes;
  for (const fs::path& folder : list_folder("/proc").value_or(std::vector<fs::path>())) {
    const auto id = parse_number<pid_t>(folder.filename().native());
    if (const auto process = id ? read_process(folder) : std::nullopt) {
      processes.emplace(*id, *process);
    }
  }
  return processes;
}

}  // namespace

std::set<pid_t> groups_started_from(pid_t group) {
  const auto processes = list_processes();
  std::set<pid_t> groups{group};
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
  return groups;
}

}  // namespace zelvane::shell
