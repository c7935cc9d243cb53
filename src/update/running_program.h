#pragma once

#include "base/files.h"
#include "update/file_operations.h"

namespace zelvane::update {

// The program that this process runs, and the executable of the installation it belongs to.
struct RunningProgram {
  // What the user starts, in the installation's folder: the running file, or a link that leads to
  // it from within that folder, as a release's own links do (`app -> bin/app-9.0.0`).
  fs::path executable;
  FileId file;
};

// Read once: after an update, the names no longer lead to the file that runs. The installation
// is the folder of the running file, or of a link to it whose target, as written, is relative and
// stays within that folder. Such a link is looked for along the name the program was started by,
// one link at a time, and failing that in the running file's folder and the one above it, where it
// must be the only one. A link in another folder, such as one on PATH, never makes the
// installation.
Result<RunningProgram> running_program();

// Whether `path` itself holds the program of `running`: is that file, or, where that is the file
// this process runs, a copy of it, as a backup is where the file system refuses a hard link.
bool holds_running_program(const fs::path& path, FileId running);

}  // namespace zelvane::update
