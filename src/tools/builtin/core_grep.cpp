/*
 * Searches file contents for a regex or literal text and reports each hit with its path and line
 * number. The request is first turned into a `GrepQuery`, which then serves every later step: the
 * `rg` search, the search in this process that replaces it when `rg` has no answer, and the
 * building of the result. An error from the first search ends the call and does not lead to the
 * second.
 */
#include "tools/builtin/content_search.h"
#include "tools/builtin/factories.h"
#include "tools/builtin/glob.h"
#include "tools/builtin/search.h"
#include "tools/builtin_tool.h"

namespace zelvane::tools {
namespace {

// Passed to the report as its own limit; how many matches are gathered is bounded by `max_results`
// in the query.
constexpr std::size_t MAX_SHOWN = 50;

constexpr std::string_view PARAMETERS = R"json({
  "type": "object",
  "properties": {
    "pattern": {
      "type": "string",
      "description": "The regex pattern or literal text to search for in file contents"
    },
    "literal_text": {
      "type": "boolean",
      "description": "If true, treats pattern as literal text (no regex interpretation). Recommended for non-regex users.",
      "default": false
    },
    "path": {
      "type": "string",
      "description": "The directory path to start the search from. Defaults to current working directory."
    },
    "include": {
      "type": "string",
      "description": "Glob pattern to filter which files to search (e.g., '*.rs', '*.{js,ts}'). If not specified, searches all files."
    },
    "context_after": {
      "type": "integer",
      "description": "Number of lines to show after each match (like grep -A)",
      "default": 0
    },
    "context_before": {
      "type": "integer",
      "description": "Number of lines to show before each match (like grep -B)",
      "default": 0
    }
  },
  "required": ["pattern"]
})json";

struct CoreGrepRequest {
  std::string pattern;
  bool literal_text = false;
  std::optional<std::string> path;
  std::optional<std::string> include;
  std::uint64_t context_after = 0;
  std::uint64_t context_before = 0;

  static constexpr auto fields() {
    using Self = CoreGrepRequest;
    // The flag and the two counts go through readers of their own, `read_flag` and `read_count`.
    // When left out, they keep the defaults of the members: no literal matching and no context
    // lines.
    return std::tuple{field("pattern", &Self::pattern).required(),
                      field("literal_text", &Self::literal_text).read_with(read_flag),
                      field("path", &Self::path).required_in_array(),
                      field("include", &Self::include).required_in_array(),
                      field("context_after", &Self::context_after).read_with(read_count),
                      field("context_before", &Self::context_before).read_with(read_count)};
  }
};

// Takes the findings by value so that it can move out of them.
ToolResult make_result(const GrepQuery& query, GrepFindings findings) {
  const std::vector<GrepMatch>& matches = findings.matches;
  // The total is the number of matches gathered, not of all that exist. Reaching the limit counts
  // as truncated: with a limit of 100, 100 matches set the flag and 99 don't.
  SearchReport report{query.pattern, "matches", matches.size(), matches.size() >= query.max_results,
                      MAX_SHOWN};
  // Moves only the note on skipped folders; `matches` refers to another member and stays valid.
  report.skipped = std::move(findings.skipped);
  for (const GrepMatch& match : matches) {
    report.lines.push_back(fmt::format("{}:{}:{}", match.path, match.line_number, match.line));
    // Each JSON entry stands at the same index as its line above, so both lists keep the order of
    // the findings.
    report.matches.push_back({{"end_row_num", match.end_row_num},
                              {"line", match.line},
                              {"line_number", match.line_number},
                              {"path", match.path},
                              {"start_row_num", match.start_row_num}});
  }
  return make_search_result(std::move(report));
}

class CoreGrepTool final : public BuiltinTool<CoreGrepRequest> {
 public:
  explicit CoreGrepTool(const config::ToolGrepConfig& settings)
      : BuiltinTool(settings.tool_name, settings.description, ToolKind::Search,
                    ToolOperation::Explored, PARAMETERS),
        max_results_(settings.max_grep_results) {}

 private:
  std::string key_of(const CoreGrepRequest& request, Access access) const override {
    return path_pattern_key(request.path, request.pattern, access);
  }

  Result<ToolResult> run(const CoreGrepRequest& request, const Invocation& invocation,
                         const Context& context) const override {
    // Only the include glob is trimmed, since spaces in the search pattern are part of what is
    // looked for. A missing include stays empty and isn't turned into a pattern.
    GrepQuery query{.pattern = request.pattern,
                    .literal_text = request.literal_text,
                    .include = request.include ? std::optional(trim_alternatives(*request.include))
                                               : std::nullopt,
                    .context_before = request.context_before,
                    .context_after = request.context_after,
                    .max_results = max_results_};
    // Filled in after the rest because resolving can fail, in which case the call ends before any
    // file is opened.
    TRY(query.directory, resolve_in_workspace(request.path.value_or("."), invocation.access));
    TRY(const WorkspaceFiles files,
        WorkspaceFiles::open_for(invocation.access, context.environment()));
    // Holds `query` and `files` by reference, which works because the search is finished before
    // `run` returns.
    const auto search = [&](const Context& limited) -> Result<GrepFindings> {
      TRY(auto answer, ripgrep_search(files, query, limited));
      // An answer with no matches is still an answer; only an empty optional leads to the search
      // in this process.
      if (answer) return std::move(*answer);
      return native_grep(files, query, limited);
    };
    TRY(GrepFindings findings, with_search_limit(search, context));
    return make_result(query, std::move(findings));
  }

  // Goes into each query as `max_results`, which also decides whether a result is called
  // truncated.
  std::uint64_t max_results_;
};

}  // namespace

ToolPtr make_grep_tool(const config::ToolGrepConfig& settings) {
  return std::make_shared<CoreGrepTool>(settings);
}

}  // namespace zelvane::tools
