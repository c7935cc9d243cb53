#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "tools/workspace.h"

// The two ways to search the text of files. Each stops once it has `max_results` matches.
namespace zelvane::tools {

struct GrepQuery {
  fs::path directory;  // Or a single file.
  std::string pattern;
  bool literal_text = false;
  // A glob for the files to search, as `trim_alternatives` gave it.
  std::optional<std::string> include;
  std::uint64_t context_before = 0;
  std::uint64_t context_after = 0;
  std::uint64_t max_results = 0;
};

struct GrepMatch {
  std::string path;  // Below the search directory.
  // The matching line or, with context, rows: "12:text" for the match and "13-text" around it.
  std::string line;
  std::uint64_t line_number = 0;
  std::uint64_t start_row_num = 0;
  std::uint64_t end_row_num = 0;
};

struct GrepFindings {
  std::vector<GrepMatch> matches;
  // A line naming the folders that the search could not enter; empty when it entered all.
  std::string skipped;
};

// In the order in which `rg` prints them; nothing when it has no answer, as when it could not
// read everything.
Result<std::optional<GrepFindings>> ripgrep_search(const WorkspaceFiles& files,
                                                   const GrepQuery& query, const Context& context);

// Newest file first. Passes over files above 1 MiB and those that are not UTF-8.
Result<GrepFindings> native_grep(const WorkspaceFiles& files, const GrepQuery& query,
                                 const Context& context);

}  // namespace zelvane::tools
