#include "tools/workspace.h"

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
bool links_stay_within(const fs::path& path, const fs::path& root) {
  std::vector<std::string> pending;
  push_components(pending, path.native());
  std::string reached;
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

}  // namespace

Result<fs::path> workspace_root() {
  TRY(const fs::path directory, current_dir());
  std::error_code problem;
  fs::path root = fs::canonical(directory, problem);
  TRY(to_result(problem).wrapped("Failed to determine workspace root"));
  return root;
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

}  // namespace zelvane::tools
