#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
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

// The files that one tool call may reach, by the paths that `resolve_in_workspace` gave. Without
// full access each is opened beneath a descriptor of the workspace, never through a link that
// leads out of it: a link that another process swaps in after the path was checked cannot take a
// read or a write elsewhere. Links are followed as far as they stay inside. Nothing in it changes
// once it is open, so threads may share one.
class WorkspaceFiles {
 public:
  // `environment` is the call's: its `PWD`, where that names the workspace, is one more spelling
  // of the workspace's path, by which an absolute link may lead inside.
  static Result<WorkspaceFiles> open_for(Access access, const Environment& environment);

  // Whether paths are opened beneath the workspace, which they are without full access.
  bool is_confined() const { return access_ != Access::Full; }

  // open(2), close-on-exec; fails with EXDEV where the path would leave the workspace.
  Result<Descriptor> open(const fs::path& path, int flags, mode_t mode = 0666) const;
  // These follow links, and give nothing or false when the path cannot be examined.
  std::optional<struct stat> status(const fs::path& path) const;
  // Following links, with the system's error when the path cannot be examined: a missing file
  // fails with NotFound, a folder on the way that may not be searched with "Permission denied".
  Result<struct stat> examine(const fs::path& path) const;
  // The path's own, when it is a link.
  std::optional<struct stat> link_status(const fs::path& path) const;
  bool is_folder(const fs::path& path) const;
  // The text of a regular file, as `read_text_file` reads it.
  Result<std::string> read_text(const fs::path& path) const;
  // Creates `path` and its missing parents with `mode`; existing folders stay as they are.
  Result<void> make_directories(const fs::path& path, mode_t mode = 0777) const;
  // Removes the file at `path` if it is still `file`, which was created there; a link on the way
  // is left as it is.
  void remove_created(const fs::path& path, const Descriptor& file) const;

 private:
  WorkspaceFiles(Access access, std::vector<fs::path> spellings, Descriptor root_folder)
      : access_(access), spellings_(std::move(spellings)), root_folder_(std::move(root_folder)) {}

  Access access_;
  // The workspace's canonical path, then any other that names it. Empty with full access.
  std::vector<fs::path> spellings_;
  Descriptor root_folder_;  // Opened with O_PATH.
};

}  // namespace zelvane::tools
