/*
 * Reads processes from /proc and finds those that hold given files open. The searches take a
 * listing made earlier but look at open descriptors at the time of the call, so a process that has
 * gone since simply yields nothing. As a pid may have passed to another process meanwhile, the
 * signalling function lets its caller compare a fresh entry with the listed one.
 */
#include "base/process_table.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/text.h"

namespace zelvane::inline base {
namespace {

// The line is "pid (name) state parent group session ...", and the name may hold anything.
std::optional<ProcessEntry> read_entry(const fs::path& folder) {
  const std::string line = read_file(folder / "stat").value_or("");
  // The last parenthesis is the right one: a program named "a) Z" has one inside its name, while
  // the fields after the name have none.
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  const auto fields = split_words(std::string_view(line).substr(name_end + 1));
  // Counted from the state, which is the third field of the line, so index 19 is field 22.
  constexpr std::size_t START_TIME = 19;
  if (fields.size() <= START_TIME) return std::nullopt;
  const auto id_at = [&](std::size_t at) { return parse_number<pid_t>(fields[at]).value_or(0); };
  return ProcessEntry{
      .parent = id_at(1),
      .group = id_at(2),
      .session = id_at(3),
      .live = fields[0] != "Z" && fields[0] != "X",
      .start_time = parse_number<unsigned long long>(fields[START_TIME]).value_or(0)};
}

}  // namespace

std::map<pid_t, ProcessEntry> list_processes() {
  std::map<pid_t, ProcessEntry> processes;
  for (const fs::path& folder : list_folder("/proc").value_or(std::vector<fs::path>())) {
    const auto id = parse_number<pid_t>(folder.filename().native());
    // Skips the entries of /proc that are not processes, and processes that ended since the folder
    // was listed.
    if (const auto process = id ? read_entry(folder) : std::nullopt) {
      processes.emplace(*id, *process);
    }
  }
  return processes;
}

std::optional<ProcessEntry> read_process(pid_t pid) {
  return read_entry(fmt::format("/proc/{}", pid));
}

std::map<FileId, std::string> find_holders(const std::set<FileId>& wanted,
                                           const std::set<pid_t>& sessions,
                                           const std::map<pid_t, ProcessEntry>& processes) {
  std::map<FileId, std::string> found;
  for (const auto& [id, process] : processes) {
    if (!process.live || !sessions.contains(process.session)) continue;
    const fs::path descriptors = fmt::format("/proc/{}/fd", id);
    for (const fs::path& descriptor : list_folder(descriptors).value_or(std::vector<fs::path>())) {
      struct stat status {};
      // stat follows the link to the open file itself, so a pipe is compared by its own identity.
      if (::stat(descriptor.c_str(), &status) != 0) continue;
      const FileId file{status.st_dev, status.st_ino};
      // Keeps the first holder of a file, which is the one with the lowest pid, as the map is
      // ordered.
      if (wanted.contains(file)) found.try_emplace(file, descriptor.native());
    }
    if (found.size() == wanted.size()) break;
  }
  return found;
}

std::map<pid_t, ProcessEntry> holders_beneath(pid_t root, const std::set<FileId>& wanted,
                                              const std::map<pid_t, ProcessEntry>& processes) {
  const auto is_beneath = [&](const ProcessEntry& process) {
    std::set<pid_t> seen;
    // Climbs from parent to parent: with root 50, a process whose parent is 60 is beneath it if 60
    // has parent 50. `seen` ends the climb should the listing contain a loop, which is possible
    // because its entries are read at different moments.
    for (pid_t above = process.parent; above > 1 && seen.insert(above).second;) {
      if (above == root) return true;
      const auto next = processes.find(above);
      if (next == processes.end()) return false;
      above = next->second.parent;
    }
    return false;
  };
  std::map<pid_t, ProcessEntry> found;
  if (wanted.empty()) return found;
  for (const auto& [id, process] : processes) {
    // The root itself is left out, even when it holds a wanted file.
    if (id == root || !process.live || !is_beneath(process)) continue;
    const fs::path descriptors = fmt::format("/proc/{}/fd", id);
    for (const fs::path& descriptor : list_folder(descriptors).value_or(std::vector<fs::path>())) {
      struct stat status {};
      if (::stat(descriptor.c_str(), &status) != 0) continue;
      if (wanted.contains(FileId{status.st_dev, status.st_ino})) {
        found.emplace(id, process);
        break;
      }
    }
  }
  return found;
}

void signal_listed(pid_t pid, int signal,
                   const std::function<bool(const ProcessEntry& now)>& same) {
  const Descriptor process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!process) {
    ::kill(pid, signal);
    return;
  }
  // Read after the handle is opened. Once `same` accepts the entry, the handle stands for that
  // process, and a signal through it cannot reach a later owner of the number.
  const auto now = read_process(pid);
  if (!now || !same(*now)) return;
  if (syscall(SYS_pidfd_send_signal, process.get(), signal, nullptr, 0) != 0 && errno != ESRCH) {
    ::kill(pid, signal);
  }
}

}  // namespace zelvane::inline base
