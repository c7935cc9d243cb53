#include "update/installation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/text.h"
#include "update/file_operations.h"

namespace zelvane::update {
namespace {

constexpr std::string_view BACKUP_EXTENSION = ".old";

// The whole of a file of /proc, which gives no size beforehand.
std::string read_proc_file(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Where the program was started from, if that is a link to the running file: a release may name
// its program through a link (`app -> bin/app-9.0.0`), and it is the link that an update replaces,
// as it is what the user starts. The name is the program's first argument, looked up on the PATH
// that it was started with where it has no slash, as the shell that started it did.
std::optional<fs::path> link_started(const fs::path& running) {
  const std::string command = read_proc_file("/proc/self/cmdline");
  const std::string started = command.substr(0, command.find('\0'));
  if (started.empty()) return std::nullopt;
  std::vector<fs::path> candidates;
  if (started.find('/') != std::string::npos) {
    candidates.push_back(fs::absolute(started));
  } else {
    const std::string environment = read_proc_file("/proc/self/environ");
    for (std::string_view variable : split(environment, '\0')) {
      if (!variable.starts_with("PATH=")) continue;
      variable.remove_prefix(5);
      for (const std::string_view folder : split(variable, ':')) {
        if (!folder.empty()) candidates.push_back(fs::path(folder) / started);
      }
      break;
    }
  }
  for (const fs::path& candidate : candidates) {
    std::error_code problem;
    if (fs::is_symlink(candidate, problem) && fs::equivalent(candidate, running, problem)) {
      return candidate;
    }
  }
  return std::nullopt;
}

Result<fs::path> read_executable_path() {
  std::error_code problem;
  const fs::path path = fs::read_symlink("/proc/self/exe", problem);
  TRY(to_result(problem));
  if (path_exists(path)) return link_started(path).value_or(path);
  // Another process of the application has updated it since this one started.
  return fs::path(trim_suffixes(path.native(), " (deleted)"));
}

bool is_within(const fs::path& path, const fs::path& folder) {
  const auto [end, rest] = std::ranges::mismatch(folder, path);
  return end == folder.end() && rest != path.end();
}

// Whether the file begins as an ELF program or a script does.
bool starts_as_program(const Descriptor& file) {
  std::array<char, 4> head{};
  const ssize_t read = ::pread(file.get(), head.data(), head.size(), 0);
  const std::string_view start(head.data(), read > 0 ? static_cast<std::size_t>(read) : 0);
  return start == "\177ELF" || start.starts_with("#!");
}

bool is_read_only(const fs::path& path) {
  const auto status = file_status(path);
  return status && (status->st_mode & 0222) == 0;
}

// A rename where the file system allows one.
Result<void> move_file(const fs::path& source, const fs::path& destination) {
  std::error_code problem;
  fs::rename(source, destination, problem);
  if (problem != std::errc::cross_device_link) {
    return to_result(problem).wrapped(fmt::format("Failed to move file from {} to {}",
                                                  path_text(source), path_text(destination)));
  }
  remove_file(destination);
  fs::copy(source, destination, fs::copy_options::copy_symlinks, problem);
  return to_result(problem);
}

// Moves all but `held_back`. A link is moved itself, never followed.
Result<void> move_tree(const fs::path& source, const fs::path& target, const fs::path& held_back) {
  TRY(const auto entries, list_folder(source));
  for (const fs::path& entry : entries) {
    if (entry == held_back) continue;
    const fs::path destination = target / entry.filename();
    if (type_of(entry) == fs::file_type::directory) {
      TRY(make_directories(destination));
      TRY(move_tree(entry, destination, held_back));
    } else {
      TRY(move_file(entry, destination));
    }
  }
  return {};
}

}  // namespace

Result<Installation> Installation::of_this_process() {
  // Read once: after a swap the system's link no longer names the installed file.
  static const auto& executable = *new Result<fs::path>(read_executable_path());
  TRY(fs::path path, executable);
  if (!path.has_parent_path()) return fail("Failed to get app directory");
  return Installation(std::move(path));
}

// A file system that cannot lock a folder must not rule updates out.
std::optional<Descriptor> Installation::try_lock() const {
  auto folder = open_file(directory(), O_RDONLY | O_DIRECTORY);
  if (!folder) return Descriptor();
  if (::flock(folder->get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return std::nullopt;
  return std::move(*folder);
}

Result<void> Installation::check_writable() const {
  if (is_read_only(directory())) return fail("PERMISSION_DENIED: App directory is read-only");
  if (is_read_only(executable_)) return fail("PERMISSION_DENIED: Binary file is read-only");
  return {};
}

Result<void> Installation::stage_executable(std::string_view bytes) const {
  return write_new_file(staged_executable(), bytes)
      .wrapped("Failed to write temporary download file");
}

Result<void> Installation::apply_executable() const {
  TRY(make_runnable(staged_executable()));
  return replace_binary_with_backup(staged_executable());
}

Result<void> Installation::stage_archive(std::string_view bytes, ArchiveFormat format) const {
  TRY(remove_temporary_files());
  TRY(make_directories(staged_tree()));
  TRY(extract_update_archive(bytes, format, staged_tree()));

  // Entries under our own names would change the staged files after their checks, or be gone again
  // by the time a link leads to them.
  for (const fs::path& ours : {staged_tree(), staged_executable(), sibling(BACKUP_EXTENSION)}) {
    std::error_code problem;
    fs::remove_all(staged_tree() / ours.filename(), problem);
    TRY(to_result(problem));
  }
  return {};
}

// The executable goes last, so that a new one never starts without the files it came with.
Result<void> Installation::apply_archive() const {
  const fs::path replacement = staged_tree() / executable_.filename();
  // A release packed inside a folder of its own would leave that folder here and the program as
  // it was, which is no update.
  if (type_of(replacement) == fs::file_type::not_found) {
    return fail("The update archive holds no {} at its top level", executable_.filename().string());
  }
  TRY(make_runnable(replacement));
  TRY(move_tree(staged_tree(), directory(), replacement));
  return replace_binary_with_backup(replacement);
}

Result<void> Installation::remove_temporary_files() const {
  remove_file(staged_executable());
  std::error_code problem;
  fs::remove_all(staged_tree(), problem);
  return to_result(problem);
}

void Installation::remove_backups() const {
  remove_file(sibling(BACKUP_EXTENSION));
  remove_file(sibling(".tmp_update"));
}

// Never the executable itself, as it would be for someone who runs the backup.
fs::path Installation::sibling(std::string_view extension) const {
  fs::path path = executable_;
  return path.extension() == extension ? path.concat(extension) : path.replace_extension(extension);
}

// Gives the program the executable's mode, and has it on the disk before a name points to it.
// What is installed must be a program: a regular file, once its links are followed within its
// folder, with an ELF header or a "#!" line. It is only read: nothing downloaded is run.
Result<void> Installation::make_runnable(const fs::path& replacement) const {
  struct stat current {};
  if (::stat(executable_.c_str(), &current) != 0) return fail_with_errno();
  std::error_code problem;
  const fs::path program = fs::canonical(replacement, problem);
  const fs::path folder = fs::canonical(replacement.parent_path(), problem);
  if (problem || !is_within(program, folder)) return fail(Error::from_errno(ENOEXEC));
  TRY(const Descriptor file, open_file(program, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  struct stat found {};
  if (::fstat(file.get(), &found) != 0) return fail_with_errno();
  if (!S_ISREG(found.st_mode) || !starts_as_program(file)) return fail(Error::from_errno(ENOEXEC));
  if (::fchmod(file.get(), current.st_mode & 07777) != 0) return fail_with_errno();
  if ((current.st_mode & 0111) == 0) return fail(Error::from_errno(EACCES));
  if (::fsync(file.get()) != 0) return fail_with_errno();
  return {};
}

Result<void> Installation::replace_binary_with_backup(const fs::path& replacement) const {
  const fs::path backup = sibling(BACKUP_EXTENSION);
  remove_file(backup);
  std::error_code problem;
  fs::create_hard_link(executable_, backup, problem);
  if (problem) fs::copy_file(executable_, backup, problem);
  TRY(to_result(problem).wrapped("Failed to backup current binary"));

  fs::rename(replacement, executable_, problem);
  if (problem) remove_file(backup);
  return to_result(problem).wrapped("Failed to replace binary, rolled back");
}

}  // namespace zelvane::update
