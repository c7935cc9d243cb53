#include <algorithm>

#include "base/log.h"
#include "base/shorten.h"
#include "base/text.h"
#include "base/utf8.h"
#include "chat/message.h"
#include "shell/line_approval.h"
#include "shell/shell_pool.h"
#include "tools/builtin/factories.h"
#include "tools/builtin_tool.h"

namespace zelvane::tools {
namespace {

// What the model is told of the limits is filled in from the values that the shell applies.
constexpr std::string_view PARAMETERS = R"json({
  "type": "object",
  "properties": {
    "command": {
      "type": "string",
      "description": "The bash command to execute. For long-running or complex commands (e.g. using heredoc), you MUST ensure the command produces some stdout/stderr output within {{SILENCE_LIMIT}} (e.g. by adding 'echo' statements), otherwise it will be killed as a potential hang. For very large text writes, prefer chunked core_write calls with append=true."
    },
    "workdir": {
      "type": "string",
      "description": "Optional working directory for command. Defaults to current working directory."
    },
    "timeout": {
      "type": "integer",
      "description": "Optional timeout in milliseconds (max {{LONGEST_TIMEOUT}}). Defaults to {{DEFAULT_TIMEOUT_MS}}ms ({{DEFAULT_TIMEOUT}}).",
      "maximum": {{LONGEST_TIMEOUT_MS}}
    }
  },
  "required": ["command"]
})json";

// A duration as the model reads it: "10 minutes", "10 seconds".
std::string duration_words(std::chrono::milliseconds duration) {
  const auto counted = [](std::int64_t count, std::string_view unit) {
    return fmt::format("{} {}{}", count, unit, count == 1 ? "" : "s");
  };
  const std::int64_t milliseconds = duration.count();
  if (milliseconds % 60'000 == 0) return counted(milliseconds / 60'000, "minute");
  if (milliseconds % 1'000 == 0) return counted(milliseconds / 1'000, "second");
  return fmt::format("{}ms", milliseconds);
}

// Fills in a text for the model with the shell's limits and the banned programs. Under full access
// they may run, so the line that names them is left out, as it is where none is banned.
std::string with_limits(std::string_view text, const std::vector<std::string>& banned,
                        Access access) {
  const shell::ShellLimits& limits = shell::ShellPool::shared().limits();
  const std::uint64_t longest = limits.longest_timeout_ms;
  const std::string banned_list = join(banned, ", ");
  const std::string longest_ms = std::to_string(longest);
  const std::string longest_words = duration_words(std::chrono::milliseconds(longest));
  const std::string output_limit = std::to_string(chat::MAX_TOOL_TEXT_BYTES);
  const std::pair<std::string_view, std::string> values[] = {
      {"{{BANNED_COMMANDS}}", banned_list},
      {"{{OUTPUT_LIMIT}}", output_limit + " bytes"},
      {"{{LONGEST_TIMEOUT}}", fmt::format("{}ms / {}", longest_ms, longest_words)},
      {"{{LONGEST_TIMEOUT_MS}}", longest_ms},
      {"{{DEFAULT_TIMEOUT}}", longest_words},
      {"{{DEFAULT_TIMEOUT_MS}}", longest_ms},
      {"{{SILENCE_LIMIT}}",
       duration_words(std::chrono::duration_cast<std::chrono::milliseconds>(limits.silence))},
  };
  std::vector<std::string_view> lines;
  for (const std::string_view line : split(text, '\n')) {
    const bool names_banned = contains(line, "{{BANNED_COMMANDS}}");
    if (!names_banned || (access != Access::Full && !banned.empty())) lines.push_back(line);
  }
  std::string filled = join(lines, "\n");
  for (const auto& [placeholder, value] : values) filled = replace_all(filled, placeholder, value);
  return filled;
}

struct CoreBashRequest {
  std::string command;
  std::optional<std::string> workdir;
  std::optional<std::uint64_t> timeout;

  static constexpr std::string_view NAME = "CoreBashRequest";
  // The session's approval step reads only objects, so an array would slip past it.
  static constexpr bool OBJECT_ONLY = true;
  static constexpr auto fields() {
    using Self = CoreBashRequest;
    return std::tuple{field("command", &Self::command).required(), field("workdir", &Self::workdir),
                      field("timeout", &Self::timeout).read_with(read_optional_count)};
  }
};

// Both ends of a long command, since what it does is often at its end.
std::string summarize_command(std::string_view command) {
  command = trim(command);
  if (count_chars(command) <= 300) return std::string(command.empty() ? "*" : command);
  return fmt::format("{}...{}", first_chars(command, 148), last_chars(command, 149));
}

// Repeats the result's own fields in its data.
ToolResult describe(ToolResult result, const std::string& command) {
  result.input_summary = summarize_command(command);
  result.data["command"] = command;
  result.data["executed"] = result.executed;
  result.data["requires_confirmation"] = result.requires_confirmation;
  result.data["response_summary"] = *result.response_summary;
  return result;
}

ToolResult refusal(std::string_view program_word) {
  const std::string text = fmt::format("Command '{}' is not allowed", program_word);
  return {.success = false, .executed = false, .response_summary = text, .stdout_text = text};
}

ToolResult confirmation_request(std::string_view program_word) {
  return ToolResult::unconfirmed(fmt::format(
      "Command '{}' requires confirmation. Please respond with 'yes' to execute or 'no' to cancel.",
      program_word));
}

ToolResult completion(shell::BashCommandOutput output) {
  const std::chrono::milliseconds took(
      std::max<std::int64_t>(output.end_time - output.start_time, 0));
  return {.success = output.exit_code == 0,
          .response_summary = elapsed_text(took),
          .stdout_text = std::move(output.text),
          .data = {{"exit_code", output.exit_code},
                   {"interrupted", output.interrupted},
                   {"start_time", output.start_time},
                   {"end_time", output.end_time}}};
}

Result<fs::path> resolve_workdir(const std::string& workdir, Access access) {
  log::info("[BASH_TOOL] Resolving workdir: {}", workdir);
  auto directory = resolve_in_workspace(workdir, access)
                       .prefixed(fmt::format("PathPolicy resolve failed for '{}'", workdir));
  if (directory) {
    log::debug("[BASH_TOOL] Workdir resolved: {} -> {}", workdir, path_text(*directory));
  } else {
    log::error("[BASH_TOOL] {}", directory.error());
  }
  return directory;
}

class CoreBashTool final : public BuiltinTool<CoreBashRequest> {
 public:
  CoreBashTool(const config::ToolBashConfig& settings, Access access)
      : BuiltinTool(settings.tool_name,
                    with_limits(settings.description, settings.banned_commands, access),
                    ToolKind::Execute, ToolOperation::Bash,
                    with_limits(PARAMETERS, settings.banned_commands, access)),
        settings_(settings) {}

 private:
  // Every line, so that what the user is asked about shows where one command ends, and in a long
  // line each part that makes it ask.
  std::string key_of(const CoreBashRequest& request, Access access) const override {
    std::optional<shell::LineJudgement> judgement;  // Holds the parts while they are placed.
    return compact_lines(request.command, [&] {
      judgement = judge(request.command, false, access);
      return kept_parts(*judgement);
    });
  }

  Review review_of(const CoreBashRequest& request, Access access, bool asks_always) const override {
    const shell::LineJudgement judgement = judge(request.command, asks_always, access);
    std::string key = compact_lines(request.command, [&] { return kept_parts(judgement); });
    Judgement verdict;
    if (judgement.verdict == shell::LineVerdict::Refused) {
      verdict.refusal = describe(refusal(judgement.program_word), request.command);
    } else {
      verdict.asks = judgement.keys;
    }
    return {{key, key}, std::move(verdict)};
  }

  Result<ToolResult> run(const CoreBashRequest& request, const Invocation& invocation,
                         const Context& context) const override {
    const std::size_t length = count_chars(request.command);
    if (const std::uint64_t limit = content_limit(context); length > limit) {
      return fail(
          "core_bash command too long ({} chars; limit {}). Split into multiple smaller commands, "
          "or prefer chunked core_write calls with append=true.",
          length, limit);
    }
    if (auto held = hold_back(request.command, invocation)) {
      return describe(std::move(*held), request.command);
    }

    shell::ShellRequest job{request.command, {}, request.timeout};
    if (request.workdir) job.directory = resolve_workdir(*request.workdir, invocation.access);
    TRY(auto output, invocation.scope.shell().execute_command(job, context));
    return describe(completion(std::move(output)), request.command);
  }

  // The answer to a line that may not run, or not yet. A session has judged the line before it
  // asked the user, and refused it or asked where that was due; without one, the tool judges it
  // itself, by the same rule.
  std::optional<ToolResult> hold_back(std::string_view line, const Invocation& invocation) const {
    if (invocation.approval != Approval::Unchecked) return std::nullopt;
    const shell::LineJudgement judgement = judge(line, false, invocation.access);
    switch (judgement.verdict) {
      case shell::LineVerdict::Refused:
        return refusal(judgement.program_word);
      case shell::LineVerdict::Asks:
        return confirmation_request(judgement.program_word);
      case shell::LineVerdict::Runs:
        break;
    }
    return std::nullopt;
  }

  shell::LineJudgement judge(std::string_view line, bool asks_always, Access access) const {
    return shell::judge_line(
        line, asks_always,
        shell::listed_programs(settings_.need_confirm_commands, settings_.banned_commands,
                               access == Access::Full));
  }

  static std::vector<KeptWord> kept_parts(const shell::LineJudgement& judgement) {
    std::vector<KeptWord> kept;
    for (const auto& [part, times] : judgement.asking_parts) kept.push_back({part, times});
    return kept;
  }

  config::ToolBashConfig settings_;
};

}  // namespace

ToolPtr make_bash_tool(const config::ToolBashConfig& settings, Access access) {
  return std::make_shared<CoreBashTool>(settings, access);
}

}  // namespace zelvane::tools
