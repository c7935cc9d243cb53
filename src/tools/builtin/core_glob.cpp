/*
 * Finds files by glob and returns their paths with time and size, newest first. A request is
 * resolved to a directory in the workspace and handed to `rg`; only when that has no answer does a
 * walk in this process match each path with `Glob`. Both ways fill the same kind of outcome, from
 * which one report is built. They differ in what survives the limit: the first sorts all matches
 * and then cuts, the second stops walking at the limit and sorts what it has.
 */
#include <sys/stat.h>

#include <algorithm>

#include "tools/builtin/directory_walk.h"
#include "tools/builtin/factories.h"
#include "tools/builtin/glob.h"
#include "tools/builtin/search.h"
#include "tools/builtin_tool.h"

namespace zelvane::tools {
namespace {

// Handed to the report as its own limit, apart from `max_results_`, which bounds the matches that
// a search returns.
constexpr std::size_t MAX_SHOWN = 200;

constexpr std::string_view PARAMETERS = R"json({
  "type": "object",
  "properties": {
    "pattern": {
      "type": "string",
      "description": "Glob pattern to match files (e.g., '*.rs', '**/*.js', 'src/**/*.{ts,tsx}')"
    },
    "path": {
      "type": "string",
      "description": "The directory path to start the search from. Defaults to current working directory."
    }
  },
  "required": ["pattern"]
})json";

struct CoreGlobRequest {
  std::string pattern;
  std::optional<std::string> path;

  static constexpr auto fields() {
    return std::tuple{field("pattern", &CoreGlobRequest::pattern).required(),
                      field("path", &CoreGlobRequest::path).required_in_array()};
  }
};

// One file found. The time and size are optional because a match is kept even when its status
// can't be read.
struct GlobMatch {
  std::string path;                      // Below the search directory.
  std::optional<std::int64_t> modified;  // In seconds since the Unix epoch.
  std::optional<std::int64_t> size;
  // Breaks ties between files changed within the same second; only the `rg` path sorts by it.
  std::int64_t modified_nanoseconds = 0;
};

struct GlobOutcome {
  std::vector<GlobMatch> matches;
  // After `rg` this counts the matches before the cut, so it can exceed `matches.size()`. After a
  // walk it counts only what was met before the stop.
  std::uint64_t total_count = 0;
  bool truncated = false;
  std::string skipped;  // The folders that the search could not enter, as a line to show.
};

// Turns a file status into a match. The path is taken over, so callers pass one they no longer
// need.
GlobMatch make_match(std::string path, const struct stat& status) {
  GlobMatch match{.path = std::move(path),
                  .size = status.st_size,
                  .modified_nanoseconds = status.st_mtim.tv_nsec};
  // A time before 1970 is left out, so `modified` is never negative and -1 is free to stand for
  // "no time" when sorting.
  if (status.st_mtim.tv_sec >= 0) match.modified = status.st_mtim.tv_sec;
  return match;
}

// Nothing when the program has no answer. It lists every match, so the newest of all are kept.
Result<std::optional<GlobOutcome>> ripgrep_files(const WorkspaceFiles& files,
                                                 const fs::path& directory,
                                                 const std::string& pattern,
                                                 std::uint64_t max_results,
                                                 const Context& context) {
  std::vector<GlobMatch> matches;
  const auto add_file = [&](const std::string& path) {
    // Hidden names are dropped here by their last component only. Returning true goes on to the
    // next path.
    if (last_component(path).starts_with('.')) return true;
    // A file may vanish between being listed and being looked up; one without a status is dropped,
    // as is whatever is not a regular file.
    if (const auto status = files.status(path); status && S_ISREG(status->st_mode)) {
      matches.push_back(make_match(relative_text(path, directory.native()), *status));
    }
    return true;
  };
  // A name may hold a line feed, and what follows that could pass for any path.
  TRY(const bool answered, run_ripgrep(files, {"--files", "--null", "--glob", pattern}, directory,
                                       '\0', add_file, context));
  // An empty optional is no failure: it tells `run` to fall back to `native_glob`. A real error
  // has already left through `TRY`.
  if (!answered) return std::nullopt;

  // Sorts by seconds, then nanoseconds, in descending order: (100, 9) comes before (100, 5), and a
  // match without a time counts as -1 and goes last. This must come before the resize, or the cut
  // would drop newer files.
  std::ranges::stable_sort(matches, std::greater(), [](const GlobMatch& match) {
    return std::pair(match.modified.value_or(-1), match.modified_nanoseconds);
  });
  const std::uint64_t total_count = matches.size();
  // With 250 matches and a limit of 100, the newest 100 stay, `total_count` is 250 and `truncated`
  // is true. With exactly 100 nothing is cut and `truncated` is false.
  matches.resize(std::min(total_count, max_results));
  return GlobOutcome{std::move(matches), total_count, total_count > max_results};
}

// Stops at `max_results`, so those are the first that the walk meets.
Result<GlobOutcome> native_glob(const WorkspaceFiles& files, const fs::path& directory,
                                const std::string& pattern, std::uint64_t max_results,
                                const Context& context) {
  const Glob glob(pattern);
  GlobOutcome outcome;
  // The walk goes on while this returns true, so a path that doesn't match also returns true.
  const auto add_file = [&](const std::string& path, fs::file_type type) {
    if (!glob.matches_file(path, directory.native())) return true;
    // A link to a folder is not a file, though its name may match.
    if (type == fs::file_type::symlink && files.is_folder(path)) return true;
    std::string relative = relative_text(path, directory.native());
    // Reads the status of a link itself, not of its target, so a dangling link still gets a time
    // and size.
    const auto status = files.link_status(path);
    outcome.matches.push_back(status ? make_match(std::move(relative), *status)
                                     : GlobMatch{std::move(relative)});
    // Reaching the limit already counts as truncated: with a limit of 100, the 100th match ends
    // the walk, whether or not more would follow.
    outcome.truncated = ++outcome.total_count >= max_results;
    return !outcome.truncated;
  };
  TRY(const SkippedFolders skipped, walk_files(files, directory, add_file, context));
  outcome.skipped = skipped.note(directory.native());
  // Orders only the matches gathered before the stop. An empty time compares below every number,
  // so those go last.
  std::ranges::stable_sort(outcome.matches, std::greater(), &GlobMatch::modified);
  return outcome;
}

// Json() is null, so an unknown time or size is still present as a key in the result.
Json number_or_null(std::optional<std::int64_t> number) { return number ? Json(*number) : Json(); }

ToolResult make_result(std::string_view pattern, GlobOutcome outcome) {
  SearchReport report{pattern, "files", outcome.total_count, outcome.truncated, MAX_SHOWN};
  report.skipped = std::move(outcome.skipped);
  for (GlobMatch& match : outcome.matches) {
    report.matches.push_back({{"modified", number_or_null(match.modified)},
                              {"path", match.path},
                              {"size", number_or_null(match.size)}});
    // The path is moved out here, so the JSON entry above has to be built first.
    report.lines.push_back(std::move(match.path));
  }
  return make_search_result(std::move(report));
}

class CoreGlobTool final : public BuiltinTool<CoreGlobRequest> {
 public:
  explicit CoreGlobTool(const config::ToolGlobConfig& settings)
      : BuiltinTool(settings.tool_name, settings.description, ToolKind::Search,
                    ToolOperation::Explored, PARAMETERS),
        max_results_(settings.max_glob_results) {}

 private:
  // Uses the pattern as the caller wrote it, not the trimmed one that is searched for.
  std::string key_of(const CoreGlobRequest& request, Access access) const override {
    return path_pattern_key(request.path, request.pattern, access);
  }

  Result<ToolResult> run(const CoreGlobRequest& request, const Invocation& invocation,
                         const Context& context) const override {
    TRY(const fs::path directory,
        resolve_in_workspace(request.path.value_or("."), invocation.access));
    TRY(const WorkspaceFiles files,
        WorkspaceFiles::open_for(invocation.access, context.environment()));
    // Both searches must find the same files, and `rg` reads the spaces that `Glob` passes over.
    const std::string pattern = trim_alternatives(request.pattern);
    // Both attempts run under the same `limited` context, so the fallback gets no limit of its
    // own.
    const auto search = [&](const Context& limited) -> Result<GlobOutcome> {
      TRY(auto answer, ripgrep_files(files, directory, pattern, max_results_, limited));
      if (answer) return std::move(*answer);
      return native_glob(files, directory, pattern, max_results_, limited);
    };
    TRY(GlobOutcome outcome, with_search_limit(search, context));
    // Reports the pattern as it was requested.
    return make_result(request.pattern, std::move(outcome));
  }

  std::uint64_t max_results_;
};

}  // namespace

ToolPtr make_glob_tool(const config::ToolGlobConfig& settings) {
  return std::make_shared<CoreGlobTool>(settings);
}

}  // namespace zelvane::tools
