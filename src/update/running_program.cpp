#include "update/running_program.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/text.h"

namespace zelvane::update {
namespace {

// The most links followed from the name a program was started by, as the system allows.
constexpr int MOST_LINKS_FOLLOWED = 40;

// The whole of a file of /proc, which gives no size beforehand.
std::string read_proc_text(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The file that the program's first argument names, looked up on the PATH that it was started
// with where it has no slash, as the shell that started it did.
std::optional<fs::path> started_name() {
  const std::string command = read_proc_text("/proc/self/cmdline");
  const std::string started = command.substr(0, command.find('\0'));
  if (started.empty()) return std::nullopt;
  if (contains(started, "/")) return fs::absolute(started);
  const std::string environment = read_proc_text("/proc/self/environ");
  for (std::string_view variable : split(environment, '\0')) {
    if (!variable.starts_with("PATH=")) continue;
    variable.remove_prefix(5);
    for (const std::string_view folder : split(variable, ':')) {
      const fs::path candidate = fs::path(folder) / started;
      if (!folder.empty() && path_exists(candidate)) return candidate;
    }
    break;
  }
  return std::nullopt;
}

// Whether a link's target, as written, is relative and never leaves the link's folder.
bool stays_within(const fs::path& target) {
  if (target.empty() || target.is_absolute()) return false;
  int depth = 0;
  for (const fs::path& part : target) {
    if (part == "..") {
      --depth;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
    if (depth < 0) return false;
  }
  return true;
}

// `link` in its folder's real path, where it is a link within that folder to the running file.
std::optional<fs::path> installed_link(const fs::path& link, const fs::path& running) {
  std::error_code problem;
  if (!fs::is_symlink(link, problem) || !stays_within(fs::read_symlink(link, problem))) {
    return std::nullopt;
  }
  const fs::path folder = fs::canonical(link.parent_path(), problem);
  const fs::path leads_to = fs::canonical(link, problem);
  if (problem || leads_to != running || !is_within(running, folder)) return std::nullopt;
  return folder / link.filename();
}

// The first link within its folder on the way from the name the program was started by.
std::optional<fs::path> link_started(const fs::path& running) {
  std::optional<fs::path> name = started_name();
  for (int followed = 0; name && followed < MOST_LINKS_FOLLOWED; ++followed) {
    std::error_code problem;
    if (!fs::is_symlink(*name, problem)) return std::nullopt;
    if (auto link = installed_link(*name, running)) return link;
    const fs::path target = fs::read_symlink(*name, problem);
    if (problem) return std::nullopt;
    name = target.is_absolute() ? target : name->parent_path() / target;
  }
  return std::nullopt;
}

// For a program started by its real path: the one link to it within the folder of the running
// file or the one above.
std::optional<fs::path> sole_link_beside(const fs::path& running) {
  std::vector<fs::path> folders = {running.parent_path()};
  if (folders[0].has_relative_path()) folders.push_back(folders[0].parent_path());
  std::vector<fs::path> found;
  for (const fs::path& each : folders) {
    std::error_code problem;
    for (fs::directory_iterator entry(each, problem), end; !problem && entry != end;
         entry.increment(problem)) {
      if (auto link = installed_link(entry->path(), running)) found.push_back(*link);
    }
  }
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

Result<RunningProgram> find_running_program() {
  const auto file = file_id("/proc/self/exe");
  if (!file) return fail(Error::from_errno(errno).wrapped("Failed to find the running program"));
  std::error_code problem;
  fs::path running = fs::read_symlink("/proc/self/exe", problem);
  TRY(to_result(problem));
  // Another process of the application has updated it since this one started.
  if (!path_exists(running)) running = trim_suffixes(running.native(), " (deleted)");
  auto link = link_started(running);
  if (!link) link = sole_link_beside(running);
  return RunningProgram{link.value_or(running), *file};
}

// Whether the two open files hold the same bytes.
bool have_same_bytes(const Descriptor& one, const Descriptor& other) {
  struct stat first {
  }, second{};
  if (::fstat(one.get(), &first) != 0 || ::fstat(other.get(), &second) != 0) return false;
  if (!S_ISREG(first.st_mode) || first.st_size != second.st_size) return false;
  constexpr std::size_t CHUNK_BYTES = 1 << 20;
  for (;;) {
    const auto these = read_up_to(one, CHUNK_BYTES);
    const auto those = read_up_to(other, CHUNK_BYTES);
    if (!these || !those || *these != *those) return false;
    if (these->empty()) return true;
  }
}

}  // namespace

bool holds_running_program(const fs::path& path, FileId running) {
  if (own_file_id(path) == running) return true;
  // The system's link reaches the running file whatever has become of its names.
  constexpr const char* RUNNING_FILE = "/proc/self/exe";
  if (type_of(path) != fs::file_type::regular || file_id(RUNNING_FILE) != running) return false;
  const auto file = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  const auto program = open_file(RUNNING_FILE, O_RDONLY);
  return file && program && have_same_bytes(*file, *program);
}

Result<RunningProgram> running_program() {
  static const auto& program = *new Result<RunningProgram>(find_running_program());
  return program;
}

}  // namespace zelvane::update
