#include "update/installation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "update/program_check.h"
#include "update/running_program.h"

namespace zelvane::update {
namespace {

constexpr std::string_view BACKUP_EXTENSION = ".old";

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
  TRY(const RunningProgram program, running_program());
  if (!program.executable.has_parent_path()) return fail("Failed to get app directory");
  return Installation(program.executable, program.file);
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
  TRY(const bool backup_made, keep_running_program());
  return replace_binary(staged_executable(), backup_made);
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
  // Before the tree, which may hold a new file of the running program's name.
  TRY(const bool backup_made, keep_running_program());
  TRY(move_tree(staged_tree(), directory(), replacement));
  return replace_binary(replacement, backup_made);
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
// What is installed must be a program that can run here: a regular file, once its links are
// followed within its folder, that passes `check_runs_here`.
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
  if (!S_ISREG(found.st_mode)) return fail(Error::from_errno(ENOEXEC));
  if (auto runs = check_runs_here(file); !runs) {
    return fail("Exec format error: the release's {} cannot run here: {}",
                path_text(executable_.filename()), runs.error().message());
  }
  if (::fchmod(file.get(), current.st_mode & 07777) != 0) return fail_with_errno();
  if ((current.st_mode & 0111) == 0) return fail(Error::from_errno(EACCES));
  if (::fsync(file.get()) != 0) return fail_with_errno();
  return {};
}

// The backup holds the program that runs: made of the file that the executable leads to while that
// is the running program, kept where it already holds it (a second update of one process, or of
// another one started from the same program). Where neither is, the program that runs is no longer
// in the folder to be kept, and nothing is changed. Whether a backup was made now.
Result<bool> Installation::keep_running_program() const {
  const fs::path backup = sibling(BACKUP_EXTENSION);
  if (file_id(executable_) != running_) {
    if (holds_running_program(backup, running_)) return false;
    return fail(
        "{} is no longer the program that runs, nor is {}: another program has changed the "
        "installation since this one started. Start {} again and update from there",
        path_text(executable_), path_text(backup.filename()), path_text(executable_.filename()));
  }
  std::error_code problem;
  // A backup of the link itself would lead to whatever the release puts in its place.
  const fs::path program = fs::canonical(executable_, problem);
  if (!problem) {
    remove_file(backup);
    fs::create_hard_link(program, backup, problem);
    if (problem) fs::copy_file(program, backup, problem);
  }
  TRY(to_result(problem).wrapped("Failed to backup current binary"));
  return true;
}

Result<void> Installation::replace_binary(const fs::path& replacement, bool backup_made) const {
  std::error_code problem;
  fs::rename(replacement, executable_, problem);
  if (problem && backup_made) remove_file(sibling(BACKUP_EXTENSION));
  return to_result(problem).wrapped("Failed to replace binary, rolled back");
}

}  // namespace zelvane::update
