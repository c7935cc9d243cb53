#pragma once

#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "base/result.h"

namespace zelvane::config {

// How long a save waits for another process to finish its own; a save holds the lock for
// milliseconds, so running out of patience means that a process hangs with it.
inline constexpr std::chrono::seconds LOCK_PATIENCE{10};

// An advisory `flock` on "NAME.lock" beside a settings file, or beside the file that its links lead
// to, held from reading the file until it is replaced, so that two processes that change it at once
// lose nothing of each other's, whichever path they take to it. The lock file itself is never
// removed: another process may be waiting on it. Where the lock file cannot be made or the file
// system has no such locks, the save goes on without one, as it would have without this lock. An
// object belongs to one thread; threads of one process take their own mutex first.
class FileLock {
 public:
  // Waits at most `patience`, and then fails saying which file is held.
  static Result<FileLock> beside(const fs::path& file,
                                 std::chrono::milliseconds patience = LOCK_PATIENCE);

  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = default;
  ~FileLock() = default;  // Closing the descriptor gives the lock up.

 private:
  explicit FileLock(Descriptor descriptor) : descriptor_(std::move(descriptor)) {}

  Descriptor descriptor_;  // Empty where the save goes on unlocked.
};

}  // namespace zelvane::config
