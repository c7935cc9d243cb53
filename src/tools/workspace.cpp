#include "tools/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/text.h"
#include "base/utf8.h"

namespace zelvane::tools {
namespace {

// The kernel refuses a path that needs more.
constexpr int MAX_LINKS = 40;

// Moves `directory`, an absolute path with the root spelt "", by one component.
void step_into(std::string& directory, std::string_view component) {
  if (component == "..") {
    if (!directory.empty()) directory.resize(directory.rfind('/'));
  } else if (!component.empty() && component != ".") {
    directory.append("/").append(component);
  }
}

std::string normalize(std::string_view absolute_path) {
  std::string normal;
  for (const std::string_view component : split(absolute_path, '/')) step_into(normal, component);
  return normal.empty() ? "/" : normal;
}

void push_components(std::vector<std::string>& stack, std::string_view path) {
  const auto components = split(path, '/');
  stack.insert(stack.end(), components.rbegin(), components.rend());
}

// Unlike realpath, this also follows a dangling link, through which a write would create a file.
// `path` lies within `root`, a real path, whose own components need no look.
bool links_stay_within(const fs::path& path, const fs::path& root) {
  std::vector<std::string> pending;
  std::string_view below = std::string_view(path.native()).substr(root.native().size());
  while (below.starts_with('/')) below.remove_prefix(1);
  push_components(pending, below);
  std::string reached = root == "/" ? "" : root.native();
  for (int links = 0; !pending.empty() && links <= MAX_LINKS;) {
    step_into(reached, pending.back());
    pending.pop_back();

    std::error_code problem;
    const fs::path target = fs::read_symlink(reached, problem);
    // Links can lead deeper than a path may be long, and there nothing can be examined.
    if (problem == std::errc::filename_too_long) return links == 0;
    if (problem) continue;
    ++links;
    reached.resize(target.is_absolute() ? 0 : reached.rfind('/'));
    push_components(pending, target.native());
  }
  return is_within(reached.empty() ? "/" : reached, root);
}

std::optional<struct stat> status_of(const Result<Descriptor>& file) {
  struct stat status {};
  if (!file || fstat(file->get(), &status) != 0) return std::nullopt;
  return status;
}

}  // namespace

Result<fs::path> workspace_root() {
  TRY(fs::path directory, current_dir());
  // The kernel spells the current directory by its real path, links resolved, and has no path
  // for one that was deleted: only another spelling would need resolving. That path must still
  // lead to it, as resolving it would ask, or no tool could open a path within.
  std::error_code problem;
  struct stat reached {};
  if (!directory.is_absolute()) {
    directory = fs::canonical(directory, problem);
  } else if (stat(directory.c_str(), &reached) != 0) {
    problem.assign(errno, std::generic_category());
  }
  TRY(to_result(problem).wrapped("Failed to determine workspace root"));
  return directory;
}

Result<fs::path> resolve_in_workspace(const fs::path& root, std::string_view path, Access access) {
  fs::path resolved = path.starts_with('/') ? normalize(path)
                                            : normalize(fmt::format("{}/{}", root.native(), path));
  // The C library would cut the path at a NUL, and so open another one than was checked.
  const bool allowed =
      path.find('\0') == std::string_view::npos &&
      (access == Access::Full || (is_within(resolved, root) && links_stay_within(resolved, root)));
  if (!allowed) {
    return fail("Path '{}' is outside the workspace '{}'", repair_utf8(std::string(path)),
                path_text(root));
  }
  return resolved;
}

Result<fs::path> resolve_in_workspace(std::string_view path, Access access) {
  auto root = workspace_root();
  if (root) return resolve_in_workspace(*root, path, access);
  // Such a path stays usable after the workspace itself has been deleted.
  if (access == Access::Full && path.starts_with('/')) {
    return resolve_in_workspace("/", path, access);
  }
  return root;
}

bool is_within(const fs::path& path, const fs::path& directory) {
  const std::string& text = path.native();
  const std::string& prefix = directory.native();
  return text.starts_with(prefix) &&
         (prefix == "/" || text.size() == prefix.size() || text[prefix.size()] == '/');
}

Result<WorkspaceFiles> WorkspaceFiles::open_for(Access access, const Environment& environment) {
  if (access == Access::Full) return WorkspaceFiles(access, {}, {});
  TRY(fs::path root, workspace_root());
  TRY(Descriptor folder, open_file(root, O_PATH | O_DIRECTORY));
  std::vector<fs::path> spellings = folder_spellings(std::move(root), folder, environment);
  return WorkspaceFiles(access, std::move(spellings), std::move(folder));
}

Result<Descriptor> WorkspaceFiles::open(const fs::path& path, int flags, mode_t mode) const {
  if (access_ == Access::Full) return open_file(path, flags, mode);
  const fs::path& root = spellings_.front();
  // The workspace may have been left since the path was resolved.
  if (!is_within(path, root)) return fail(Error::from_errno(EXDEV));
  std::string_view relative(path.native());
  relative.remove_prefix(root.native().size());
  while (relative.starts_with('/')) relative.remove_prefix(1);
  return open_beneath(root_folder_, spellings_, relative, flags, mode);
}

std::optional<struct stat> WorkspaceFiles::status(const fs::path& path) const {
  if (access_ == Access::Full) return file_status(path);
  return status_of(open(path, O_PATH));
}

Result<struct stat> WorkspaceFiles::examine(const fs::path& path) const {
  TRY(const Descriptor file, open(path, O_PATH));
  struct stat status {};
  if (fstat(file.get(), &status) != 0) return fail(Error::from_errno(errno));
  return status;
}

std::optional<struct stat> WorkspaceFiles::link_status(const fs::path& path) const {
  struct stat status {};
  if (access_ == Access::Full) {
    return lstat(path.c_str(), &status) == 0 ? std::optional(status) : std::nullopt;
  }
  return status_of(open(path, O_PATH | O_NOFOLLOW));
}

bool WorkspaceFiles::is_folder(const fs::path& path) const {
  const auto found = status(path);
  return found && S_ISDIR(found->st_mode);
}

Result<std::string> WorkspaceFiles::read_text(const fs::path& path) const {
  TRY(const Descriptor file, open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  return read_text_file(file);
}

Result<void> WorkspaceFiles::make_directories(const fs::path& path, mode_t mode) const {
  if (access_ == Access::Full) return base::make_directories(path, mode);
  if (is_folder(path)) return {};
  if (!path.has_parent_path() || path.parent_path() == path) return fail(Error::from_errno(ENOENT));
  TRY(make_directories(path.parent_path(), mode));
  // The new folder is made in the descriptor of its parent, which lies inside.
  TRY(const Descriptor parent, open(path.parent_path(), O_PATH | O_DIRECTORY));
  if (mkdirat(parent.get(), path.filename().c_str(), mode) == 0 || is_folder(path)) return {};
  return fail_with_errno();
}

void WorkspaceFiles::remove_created(const fs::path& path, const Descriptor& file) const {
  std::error_code ignored;
  if (access_ == Access::Full) {
    fs::remove(fs::canonical(path, ignored), ignored);
    return;
  }
  const auto parent = open(path.parent_path(), O_PATH | O_DIRECTORY);
  struct stat created {};
  struct stat found {};
  if (!parent || fstat(file.get(), &created) != 0 ||
      fstatat(parent->get(), path.filename().c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
    return;
  }
  if (found.st_dev == created.st_dev && found.st_ino == created.st_ino) {
    unlinkat(parent->get(), path.filename().c_str(), 0);
  }
}

}  // namespace zelvane::tools
