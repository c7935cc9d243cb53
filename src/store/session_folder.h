#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace zelvane::store {

// Moves the "snapshot.json" in the session's folder to a name that holds the time, and returns its
// new path; nothing when there is no such file. Every id but the empty one has a folder of its own.
Result<std::optional<std::string>> backup_snapshot_file(std::string_view session_id,
                                                        const Context& context);

}  // namespace zelvane::store
