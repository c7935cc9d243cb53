#pragma once

#include "base/function.h"
#include "base/result.h"

namespace zelvane::inline base {

// Starts `task` at once on a thread of the process-wide pool. The pool has no upper bound, so a
// task may block for as long as it likes; idle threads end after a while. An exception that
// escapes the task is logged. Fails, dropping the task, only when the system refuses a thread.
Result<void> run_in_background(UniqueFunction<void()> task);

}  // namespace zelvane::inline base
