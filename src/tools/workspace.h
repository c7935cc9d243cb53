#pragma once

#include <string_view>

#include "base/files.h"
#include "base/result.h"

// Confines the paths that the model writes to the workspace, which is the current directory.
namespace zelvane::tools {

// How far one tool call may reach. Full access lifts the confinement and nothing else: a relative
// path still starts at the workspace.
enum class Access { Workspace, Full };

// The canonical current directory, read afresh at each call.
Result<fs::path> workspace_root();

// The absolute path without "." and "..", its links left as they are; it need not exist. Fails
// when it holds a NUL and, without full access, when it or a link along it leaves the workspace.
Result<fs::path> resolve_in_workspace(const fs::path& root, std::string_view path, Access access);
Result<fs::path> resolve_in_workspace(std::string_view path, Access access);

// Whether `path` is `directory` or lies below it. Both are absolute and normal.
bool is_within(const fs::path& path, const fs::path& directory);

}  // namespace zelvane::tools
