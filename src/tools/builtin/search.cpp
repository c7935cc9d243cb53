#include "tools/builtin/search.h"

#include <algorithm>

#include "base/process.h"
#include "base/text.h"

namespace zelvane::tools {
namespace {

constexpr int ERROR_EXIT_CODE = 2;

Result<bool> read_answer(const Command& command, char terminator, const LineReader& read_line,
                         const Context& context) {
  TRY(ChildProcess child, ChildProcess::spawn(command, context));
  PipeReader output(std::move(child.output()));
  for (bool printed = false;; printed = true) {
    TRY(context.check());
    TRY(const auto line, output.read_line(terminator, context));
    if (!line) {
      TRY(const ExitStatus status, child.wait(context));
      return printed && status.code != ERROR_EXIT_CODE;
    }
    if (!read_line(*line)) return true;
  }
}

}  // namespace

Result<bool> run_ripgrep(std::vector<std::string> arguments, char terminator,
                         const LineReader& read_line, const Context& context) {
  // The system would cut such an argument short, and the program search for something else.
  const auto holds_nul = [](const std::string& text) {
    return text.find('\0') != std::string::npos;
  };
  if (std::ranges::any_of(arguments, holds_nul)) return false;

  // The user's own options could change the output's form, or follow links out of the workspace.
  const Command command{.program = "rg",
                        .args = std::move(arguments),
                        .environment = {{"RIPGREP_CONFIG_PATH", ""}},
                        .input = Stdio::Null};
  auto answered = read_answer(command, terminator, read_line, context);
  if (answered) return answered;
  TRY(context.check());
  return false;
}

ToolResult make_search_result(SearchReport report) {
  if (report.lines.size() > report.max_shown) {
    report.lines.resize(report.max_shown);
    report.lines.emplace_back("...");
  }
  const std::string summary = fmt::format("{} {}", report.total_count, report.unit);
  ToolResult result{.response_summary = summary, .stdout_text = join(report.lines, "\n")};
  result.data = {{"pattern", report.pattern},
                 {"response_summary", summary},
                 {"total_count", report.total_count},
                 {"truncated", report.truncated}};
  result.data["matches"] = std::move(report.matches);
  return result;
}

}  // namespace zelvane::tools
