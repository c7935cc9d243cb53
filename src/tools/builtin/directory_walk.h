#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "tools/workspace.h"

namespace zelvane::tools {

struct DirectoryEntry {
  std::string name;
  fs::file_type type;  // The entry's own: a link is not followed.
};

// In the system's order. Fails, with the system's reason, when the directory cannot be read.
Result<std::vector<DirectoryEntry>> read_directory(const WorkspaceFiles& files,
                                                   const fs::path& directory);

std::string join_path(std::string_view directory, std::string_view name);
std::string_view last_component(std::string_view path);
// `path`, which is `directory` or lies below it, without that beginning and as valid UTF-8.
std::string relative_text(std::string_view path, std::string_view directory);

// The folders below a walk's start that it could not enter, so that a search can say that it did
// not look there rather than report them as holding nothing.
class SkippedFolders {
 public:
  static constexpr std::size_t MAX_NAMED = 5;

  void add(std::string path, const Error& reason);
  bool empty() const { return count_ == 0; }
  // A line that names the first few and counts them all, below `start`; empty when none.
  std::string note(std::string_view start) const;

 private:
  std::vector<std::string> named_;
  std::string first_reason_;
  std::uint64_t count_ = 0;
};

// Returns whether the walk goes on.
using WalkVisitor = std::function<Result<bool>(const std::string& path, fs::file_type type)>;

// Fails, with the reason, when `start` cannot be searched: it cannot be reached, or the folder
// listed and searched, or the file read.
Result<void> check_searchable(const WorkspaceFiles& files, const fs::path& start);

// Visits everything but directories at or below `start`, depth first. Leaves out hidden entries
// and the folders that no search wants, and follows no link but `start` itself. Fails as
// `check_searchable` does; below `start`, passes over a folder that cannot be entered, or may be
// listed but not searched, and returns those it passed over.
Result<SkippedFolders> walk_files(const WorkspaceFiles& files, const fs::path& start,
                                  const WalkVisitor& visit, const Context& context);

}  // namespace zelvane::tools
