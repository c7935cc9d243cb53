#pragma once

#include <string_view>

#include "base/files.h"
#include "update/archive.h"
#include "update/file_operations.h"

namespace zelvane::update {

// An executable and the folder it lies in. A release is first staged there under a temporary name,
// and then applied by renaming; a working executable is in place throughout, and the program that
// runs stays as a backup. Whoever changes the folder holds its lock.
class Installation {
 public:
  static Result<Installation> of_this_process();

  // `running` is the file of the program that runs, which the executable may lead to by links.
  Installation(fs::path executable, FileId running)
      : executable_(std::move(executable)), running_(running) {}

  // Keeps the application's other processes, which use the same temporary names, away for as long
  // as the descriptor is open. Nothing when one of them is at work.
  std::optional<Descriptor> try_lock() const;

  // Fails when the folder or the executable has no write permission for anyone.
  Result<void> check_writable() const;

  Result<void> stage_executable(std::string_view bytes) const;
  Result<void> apply_executable() const;

  Result<void> stage_archive(std::string_view bytes, ArchiveFormat format) const;
  // Lays the archive's top level over the folder. Files that it does not hold are left alone;
  // one without the executable at its top level changes nothing and fails.
  Result<void> apply_archive() const;

  // The folder may be shared with other programs, so these two remove only names that are ours.
  Result<void> remove_temporary_files() const;
  void remove_backups() const;

 private:
  fs::path directory() const { return executable_.parent_path(); }
  fs::path staged_executable() const { return directory() / "update_download.tmp"; }
  fs::path staged_tree() const { return directory() / "update_extract_tmp"; }
  fs::path sibling(std::string_view extension) const;

  Result<void> make_runnable(const fs::path& replacement) const;
  Result<bool> keep_running_program() const;
  Result<void> replace_binary(const fs::path& replacement, bool backup_made) const;

  fs::path executable_;
  FileId running_;
};

}  // namespace zelvane::update
