#include "tools/builtin/directory_walk.h"

#include <dirent.h>

#include "base/function.h"
#include "base/text.h"
#include "base/utf8.h"

namespace zelvane::tools {
namespace {

fs::file_type type_of(const dirent& entry, const std::string& directory) {
  if (entry.d_type == DT_REG) return fs::file_type::regular;
  if (entry.d_type == DT_DIR) return fs::file_type::directory;
  // Some file systems tell no type in a listing.
  std::error_code ignored;
  return fs::symlink_status(join_path(directory, entry.d_name), ignored).type();
}

bool walk_filter(const DirectoryEntry& entry) {
  if (entry.name.starts_with('.') && is_valid_utf8(entry.name)) return false;
  return entry.type != fs::file_type::directory ||
         !is_one_of(entry.name,
                    {"dev", "sys", "run", "proc", "target", "__pycache__", "node_modules"});
}

// The recursion is bounded by the longest path that the system will open.
Result<bool> walk(const std::string& path, fs::file_type type, const WalkVisitor& visit,
                  const Context& context) {
  TRY(context.check());
  if (type == fs::file_type::not_found || type == fs::file_type::none) return true;
  if (type != fs::file_type::directory) return visit(path, type);
  for (const DirectoryEntry& entry : read_directory(path)) {
    if (!walk_filter(entry)) continue;
    TRY(const bool goes_on, walk(join_path(path, entry.name), entry.type, visit, context));
    if (!goes_on) return false;
  }
  return true;
}

}  // namespace

std::vector<DirectoryEntry> read_directory(const std::string& directory) {
  std::vector<DirectoryEntry> entries;
  DIR* const listing = opendir(directory.c_str());
  if (!listing) return entries;
  const ScopeExit close_listing([&] { closedir(listing); });
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread has this listing.
  while (const dirent* entry = readdir(listing)) {
    if (is_one_of(entry->d_name, {".", ".."})) continue;
    entries.push_back({entry->d_name, type_of(*entry, directory)});
  }
  return entries;
}

std::string join_path(std::string_view directory, std::string_view name) {
  return std::string(directory).append(directory.ends_with('/') ? "" : "/").append(name);
}

std::string_view last_component(std::string_view path) { return path.substr(path.rfind('/') + 1); }

std::string relative_text(std::string_view path, std::string_view directory) {
  if (path.starts_with(directory)) path.remove_prefix(directory.size());
  if (path.starts_with('/')) path.remove_prefix(1);
  return repair_utf8(std::string(path));
}

Result<void> walk_files(const fs::path& start, const WalkVisitor& visit, const Context& context) {
  std::error_code ignored;
  TRY(walk(start.native(), fs::status(start, ignored).type(), visit, context));
  return {};
}

}  // namespace zelvane::tools
