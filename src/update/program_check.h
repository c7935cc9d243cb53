#pragma once

#include "base/files.h"

namespace zelvane::update {

// Fails, saying why, unless the open file can run on this machine as the running program does: an
// ELF of the running program's class, byte order and machine, of type EXEC or DYN, whose header and
// program headers lie inside the file, and whose loader, where it names one, is here; or a script
// whose "#!" line names an interpreter that exists, without a carriage return at its end. The file
// is only read: nothing downloaded is run.
Result<void> check_runs_here(const Descriptor& file);

}  // namespace zelvane::update
