/*
 * Draws a directory as an indented tree of text, up to a fixed number of lines. The path is
 * resolved inside the workspace and checked to be a directory, then a renderer made for that one
 * call goes down depth first, listing a folder just before its line is drawn. Two pieces of state
 * steer the descent: the listing, whose line count ends it, and the stack of folders now being
 * drawn, which keeps links from leading it round in circles.
 */
#include <algorithm>

#include "base/utf8.h"
#include "tools/builtin/directory_walk.h"
#include "tools/builtin/factories.h"
#include "tools/builtin/glob.h"
#include "tools/builtin_tool.h"

namespace zelvane::tools {
namespace {

constexpr std::string_view PARAMETERS = R"json({
  "type": "object",
  "properties": {
    "path": {
      "type": "string",
      "description": "The directory path to list. Defaults to current directory if not specified."
    },
    "ignore": {
      "type": "array",
      "items": {"type": "string"},
      "description": "Array of glob patterns to ignore (e.g., [\"*.log\", \"tmp/**\"]). These patterns are added to the default ignore list."
    }
  },
  "required": []
})json";

struct CoreLsArgs {
  std::optional<std::string> path;
  std::optional<std::vector<std::string>> ignore;

  static constexpr auto fields() {
    return std::tuple{field("path", &CoreLsArgs::path), field("ignore", &CoreLsArgs::ignore)};
  }
};

struct Listing {
  std::string text;
  // Counts the lines drawn, including the "." at the top and the folders, but not the closing note
  // on truncation.
  std::uint64_t count = 0;
  bool truncated = false;
};

// Draws a tree, reading each directory only when its lines are due.
class TreeRenderer {
 public:
  // Keeps a reference to `files`, which must outlive the renderer.
  TreeRenderer(const WorkspaceFiles& files, std::vector<std::string> ignore,
               std::uint64_t max_lines, Access access)
      : files_(files), ignore_(std::move(ignore)), max_lines_(max_lines), access_(access) {}

  // Fails where `directory` itself cannot be listed; a folder inside it that cannot be is drawn
  // as unreadable.
  Result<Listing> render(const fs::path& directory, const Context& context) && {
    // Opened before anything is drawn, so a failure here returns an error and no partial tree.
    auto folder = open_folder(directory.native(), context);
    if (!folder) {
      return fail(
          folder.error().prefixed(fmt::format("Failed to list '{}'", path_text(directory))));
    }
    // `*folder` is empty if the directory has gone since it was checked; the tree is then just
    // ".".
    if (add_line(".") && *folder) TRY(render_folder(**folder, "", context));
    if (listing_.truncated) {
      listing_.text += fmt::format("\n... (truncated at {} items)\n", max_lines_);
    }
    // Moves the listing out, which is why `render` can only be called on a temporary or moved
    // renderer, and once.
    return std::move(listing_);
  }

 private:
  // The name is kept as raw bytes, since the path to the child is built from it; it is repaired
  // only for matching and display.
  struct Child {
    std::string name;
    bool is_directory;
    bool is_link;
  };

  // A folder that has been listed and is about to be drawn.
  struct Folder {
    std::string path;
    // Device and inode number together name a folder whatever path led to it, so a link and its
    // target compare equal.
    std::pair<dev_t, ino_t> identity;
    std::vector<Child> children;
  };

  // Sets `truncated` only when a line is refused. With a limit of 3, a tree of exactly 3 lines is
  // complete; a fourth line is turned away and marks it as cut. As the count no longer grows,
  // every later call is refused too.
  bool add_line(std::string_view line) {
    listing_.truncated = listing_.count >= max_lines_;
    if (listing_.truncated) return false;
    listing_.text.append(line).append("\n");
    ++listing_.count;
    return true;
  }

  // Tests the bare name, not the path from the top. Hidden names are left out whatever the
  // patterns say.
  bool is_ignored(std::string_view name) const {
    const auto matches = [&](const std::string& pattern) {
      return ignore_pattern_matches(pattern, name);
    };
    return name.starts_with('.') || std::ranges::any_of(ignore_, matches);
  }

  Result<std::vector<Child>> list_children(const std::string& directory,
                                           const Context& context) const {
    TRY(auto entries, read_directory(files_, directory));
    std::vector<Child> children;
    for (DirectoryEntry& entry : entries) {
      TRY(context.check());
      if (is_ignored(repair_utf8(entry.name))) continue;
      // Both values are worked out before the name is moved into the child below.
      const bool is_link = entry.type == fs::file_type::symlink;
      // A link out of the workspace is drawn as what it leads to, but never entered.
      const bool is_directory = is_link ? is_folder(join_path(directory, entry.name))
                                        : entry.type == fs::file_type::directory;
      children.push_back({std::move(entry.name), is_directory, is_link});
    }
    // Folders come first, then names in byte order: "src" as a folder precedes "a.txt", and
    // "Z.txt" precedes "a.txt".
    std::ranges::sort(children, [](const Child& left, const Child& right) {
      return left.is_directory != right.is_directory ? left.is_directory : left.name < right.name;
    });
    return children;
  }

  // Nothing for a folder that is gone, or that is being drawn already and to which a link led
  // back. Fails where the folder cannot be listed.
  Result<std::optional<Folder>> open_folder(const std::string& path, const Context& context) const {
    const auto status = files_.status(path);
    if (!status) return std::nullopt;
    const std::pair identity{status->st_dev, status->st_ino};
    // Looks only at the folders on the way down to this one. Two links to the same folder side by
    // side are both drawn in full; one that leads back to a parent is not entered again.
    if (std::ranges::find(branch_, identity) != branch_.end()) return std::nullopt;
    TRY(auto children, list_children(path, context));
    return Folder{path, identity, std::move(children)};
  }

  Result<void> render_folder(const Folder& folder, const std::string& prefix,
                             const Context& context) {
    // Must be on the stack before the children are drawn, as each child is checked against it.
    branch_.push_back(folder.identity);
    for (const Child& child : folder.children) {
      // Comparing addresses picks out the last child, which gets the corner in place of the tee.
      TRY(render_child(folder.path, child, prefix, &child == &folder.children.back(), context));
      if (listing_.truncated) break;
    }
    // Not reached when a child fails, which does no harm because the error ends the whole drawing.
    branch_.pop_back();
    return {};
  }

  Result<void> render_child(const std::string& directory, const Child& child,
                            const std::string& prefix, bool is_last, const Context& context) {
    const std::string path = join_path(directory, child.name);
    // A plain folder is entered as it is; a link to one only if its path resolves within the
    // workspace for this access.
    const bool enters =
        child.is_directory && (!child.is_link || resolve_in_workspace(path, access_));
    // Listed before its line is drawn, so that the line can say that it could not be.
    std::optional<Folder> inside;
    bool unreadable = false;
    // Once the limit is reached the line will be refused, so the folder isn't read for nothing.
    if (enters && listing_.count < max_lines_) {
      auto opened = open_folder(path, context);
      // A cancelled call can also make `open_folder` fail. Checking here passes that on as an
      // error, so that it isn't drawn as an unreadable folder.
      TRY(context.check());
      if (opened) {
        // This may be empty, for a folder that is gone or already being drawn: its line appears
        // without the unreadable mark and without children.
        inside = std::move(*opened);
      } else {
        unreadable = true;
      }
    }
    const bool shown = add_line(fmt::format("{}{}{}{}{}", prefix, is_last ? "└── " : "├── ",
                                            repair_utf8(child.name), child.is_directory ? "/" : "",
                                            unreadable ? " (unreadable)" : ""));
    if (!shown || !inside) return {};
    // The bar goes on under a folder that has later siblings. For "b", the only child of such a
    // folder at the top, the line is "│   └── b".
    return render_folder(*inside, prefix + (is_last ? "    " : "│   "), context);
  }

  const WorkspaceFiles& files_;
  std::vector<std::string> ignore_;
  std::uint64_t max_lines_;
  Access access_;
  // The directories being drawn, to one of which a link may lead back.
  std::vector<std::pair<dev_t, ino_t>> branch_;
  Listing listing_;
};

Result<fs::path> find_directory(const std::string& path, Access access) {
  // Only the failure matters here: it gets a message of its own, and the directory itself isn't
  // used.
  TRY(current_dir().wrapped("Failed to get current directory"));
  TRY(const fs::path root, workspace_root());
  return resolve_in_workspace(root, path, access).wrapped("Path is outside workspace: " + path);
}

// Tells a missing path from one that is not a directory, with a message for each, before the
// renderer starts.
Result<void> check_is_directory(const WorkspaceFiles& files, const fs::path& directory) {
  const auto status = files.status(directory);
  if (!status) return fail("Path does not exist: {}", path_text(directory));
  if (!S_ISDIR(status->st_mode)) return fail("Path is not a directory: {}", path_text(directory));
  return {};
}

class CoreLsTool final : public BuiltinTool<CoreLsArgs> {
 public:
  explicit CoreLsTool(const config::ToolLsConfig& settings)
      : BuiltinTool(settings.tool_name, settings.description, ToolKind::Search,
                    ToolOperation::Explored, PARAMETERS),
        default_ignore_(settings.default_ignore),
        max_ls_files_(settings.max_ls_files) {}

 private:
  std::string key_of(const CoreLsArgs& request, Access access) const override {
    return display_key_path(request.path.value_or("."), access);
  }

  Result<ToolResult> run(const CoreLsArgs& request, const Invocation& invocation,
                         const Context& context) const override {
    TRY(const fs::path directory, find_directory(request.path.value_or(""), invocation.access));
    TRY(const WorkspaceFiles files,
        WorkspaceFiles::open_for(invocation.access, context.environment()));
    TRY(check_is_directory(files, directory));
    // Copied for each call, so patterns from one request add to the defaults without staying for
    // the next.
    std::vector<std::string> ignore = default_ignore_;
    if (request.ignore) std::ranges::copy(*request.ignore, std::back_inserter(ignore));
    TRY(const Listing listing,
        TreeRenderer(files, std::move(ignore), max_ls_files_, invocation.access)
            .render(directory, context));

    // The number is that of the lines drawn: a directory holding one file and one empty folder
    // gives "3 files".
    const std::string summary = fmt::format("{} files", listing.count);
    ToolResult result{.response_summary = summary, .stdout_text = listing.text};
    result.data = {{"content", listing.text},
                   {"metadata", {{"count", listing.count}, {"truncated", listing.truncated}}},
                   {"response_summary", summary}};
    return result;
  }

  std::vector<std::string> default_ignore_;
  std::uint64_t max_ls_files_;
};

}  // namespace

ToolPtr make_ls_tool(const config::ToolLsConfig& settings) {
  return std::make_shared<CoreLsTool>(settings);
}

}  // namespace zelvane::tools
