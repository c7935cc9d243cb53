#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "tools/tool_result.h"
#include "tools/workspace.h"

// What the two search tools share: the optional program `rg`, the time limit and the result.
namespace zelvane::tools {

// Returns whether more output is wanted.
using LineReader = std::function<bool(const std::string& line)>;

// What a search does when `rg` refuses its own arguments, as a pattern it cannot compile.
enum class RefusedArguments {
  FallBack,  // The search goes on without `rg`.
  Fail,      // The search fails with `rg`'s message.
};

// Has `rg` search `target`, a folder or a file, with `options`, and hands each line that it prints,
// up to `terminator`, to `read_line`, with the paths in it starting with `target`. Returns whether
// those lines are an answer: they are not when the program is missing, reports an error or prints
// nothing. Fails when `context` ends, which also ends the program, and as `refused` says. Where
// `files` is confined, `rg` reads nothing outside the workspace.
Result<bool> run_ripgrep(const WorkspaceFiles& files, std::vector<std::string> options,
                         const fs::path& target, char terminator, const LineReader& read_line,
                         const Context& context,
                         RefusedArguments refused = RefusedArguments::FallBack);

// Runs `search` with a context that ends at the time limit of a search.
template <class Search>
auto with_search_limit(Search search, const Context& context) -> decltype(search(context)) {
  constexpr std::chrono::seconds LIMIT(30);
  const Instant deadline = context.now() + LIMIT;
  auto outcome = search(context.with_timeout(LIMIT));
  if (!outcome && outcome.error().is(ErrorKind::TimedOut) && context.now() >= deadline) {
    return fail(ErrorKind::TimedOut, "Search timed out after {}s", LIMIT.count());
  }
  return outcome;
}

struct SearchReport {
  std::string_view pattern;
  std::string_view unit;  // What is counted, in the plural.
  std::uint64_t total_count = 0;
  bool truncated = false;
  std::size_t max_shown = 0;       // How many of `lines` the output holds.
  std::vector<std::string> lines;  // One for each of `matches`.
  Json matches = Json::array();
  std::string skipped;  // What the search could not enter, as a line after `lines`.
};

ToolResult make_search_result(SearchReport report);

}  // namespace zelvane::tools
