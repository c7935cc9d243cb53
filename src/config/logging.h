#pragma once

#include <optional>

#include "base/environment.h"
#include "base/files.h"
#include "base/log.h"

namespace zelvane::config {

// Sets up the process's log on the first call, and does nothing afterwards. When that fails the
// process runs without logs. Thread-safe.
void init_logging(const Environment& environment);

// From `ZELVANE_LOG_LEVEL`, else `ZELVANE_ENV`.
log::Level log_level(const Environment& environment);

// Creates the Logs directory, or else a private one in the temporary directory.
std::optional<fs::path> prepare_log_dir(const Environment& environment);

}  // namespace zelvane::config
