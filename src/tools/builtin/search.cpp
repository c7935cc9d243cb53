#include "tools/builtin/search.h"

#include <fcntl.h>

#include <algorithm>

#include "base/process.h"
#include "base/text.h"

namespace zelvane::tools {
namespace {

constexpr int ERROR_EXIT_CODE = 2;

// How a run of `rg` ended.
enum class Ending { Answered, Silent, Failed };

Result<Ending> read_answer(const Command& command, char terminator, const LineReader& read_line,
                           const Context& context) {
  TRY(ChildProcess child, ChildProcess::spawn(command, context));
  PipeReader output(std::move(child.output()));
  for (bool printed = false;; printed = true) {
    TRY(context.check());
    TRY(const auto line, output.read_line(terminator, context));
    if (!line) {
      TRY(const ExitStatus status, child.wait(context));
      if (status.code == ERROR_EXIT_CODE) return Ending::Failed;
      return printed ? Ending::Answered : Ending::Silent;
    }
    if (!read_line(*line)) return Ending::Answered;
  }
}

// An error of `rg` may be its arguments' or that of a file it could not read. Given the same
// arguments and an empty input, which it cannot fail to read, it fails only for the first.
Result<void> check_arguments(Command command, const Context& context) {
  command.args.back() = "-";
  command.given_input = nullptr;
  const auto run = run_process(std::move(command), "", context);
  if (!run || run->status.code != ERROR_EXIT_CODE) return {};
  const std::string_view message = trim(run->errors);
  return fail("{}", message.empty() ? "rg refused the search" : message);
}

// What `rg` is given to search, and how it names what it finds there.
struct SearchStart {
  std::string argument;
  Descriptor folder;  // Where it starts, when `argument` is relative to it.
  Descriptor file;    // Its input, when `argument` is "-".
  std::string shown;  // The start of the paths it prints, which stands for `named`.
  std::string named;
};

// With the workspace confined, `rg` is not told the target's name, as it follows a link that
// another process swaps in for it after the check: it starts in the folder, opened beneath the
// workspace, or reads the file on its input. Nothing when the target cannot be opened so, for the
// search without `rg` to report.
std::optional<SearchStart> start_of_search(const WorkspaceFiles& files, const fs::path& target) {
  if (!files.is_confined()) return SearchStart{.argument = target.native()};
  if (files.is_folder(target)) {
    auto folder = files.open(target, O_PATH | O_DIRECTORY);
    if (!folder) return std::nullopt;
    return SearchStart{.argument = ".",
                       .folder = std::move(*folder),
                       .shown = "./",
                       .named = target == "/" ? "/" : target.native() + "/"};
  }
  // A pipe is opened without waiting for a writer, and then read as `rg` would read it by name.
  auto file = files.open(target, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!file || fcntl(file->get(), F_SETFL, 0) != 0) return std::nullopt;
  return SearchStart{
      .argument = "-", .file = std::move(*file), .shown = "<stdin>", .named = target.native()};
}

}  // namespace

Result<bool> run_ripgrep(const WorkspaceFiles& files, std::vector<std::string> options,
                         const fs::path& target, char terminator, const LineReader& read_line,
                         const Context& context, RefusedArguments refused) {
  const auto start = start_of_search(files, target);
  if (!start) return false;
  options.push_back(start->argument);
  // The system would cut such an argument short, and the program search for something else.
  const auto holds_nul = [](const std::string& text) {
    return text.find('\0') != std::string::npos;
  };
  if (std::ranges::any_of(options, holds_nul)) return false;

  // The user's own options could change the output's form, or follow links out of the workspace.
  const Command command{.program = "rg",
                        .args = std::move(options),
                        .folder = start->folder ? &start->folder : nullptr,
                        .environment = {{"RIPGREP_CONFIG_PATH", ""}},
                        .input = start->file ? Stdio::Given : Stdio::Null,
                        .given_input = start->file ? &start->file : nullptr};
  const auto read_named_line = [&](const std::string& line) {
    if (!start->shown.empty() && line.starts_with(start->shown)) {
      return read_line(start->named + line.substr(start->shown.size()));
    }
    return read_line(line);
  };
  const auto ending = read_answer(command, terminator, read_named_line, context);
  TRY(context.check());
  if (ending && *ending == Ending::Failed && refused == RefusedArguments::Fail) {
    TRY(check_arguments(command, context));
  }
  return ending && *ending == Ending::Answered;
}

ToolResult make_search_result(SearchReport report) {
  if (report.lines.size() > report.max_shown) {
    report.lines.resize(report.max_shown);
    report.lines.emplace_back("...");
  }
  if (!report.skipped.empty()) report.lines.push_back(std::move(report.skipped));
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
