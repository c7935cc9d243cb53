/*
 * Refuses a command that would leave the persistent shell waiting for more input. The verdict
 * comes from `bash -n`, and a rough scan of the text then looks for a clearer reason to give. The
 * scan is consulted only after bash has complained or warned, so its mistakes cannot refuse a
 * command that bash reads without a word. A trailing backslash is looked for separately, whatever
 * bash said.
 */
#include "shell/syntax_check.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/utf8.h"

namespace zelvane::shell {
namespace {

constexpr std::string_view TRAILING_BACKSLASH =
    "line continuation (trailing backslash) requires another line";

// The delimiter named by the text after a "<<"; empty when it names none.
std::string_view heredoc_delimiter(std::string_view text) {
  // For "-'END'" this drops the dash and the quote, takes END, and then requires the same quote
  // after it. The result is a view into the command, and find_open_heredoc relies on its address.
  if (text.starts_with('-')) text.remove_prefix(1);
  text = trim_start(text);
  const std::string_view quote =
      text.starts_with('\'') || text.starts_with('"') ? text.substr(0, 1) : "";
  text.remove_prefix(quote.size());
  const std::string_view name(text.begin(), std::ranges::find_if_not(text, [](char c) {
                                return is_ascii_alnum(c) || c == '_';
                              }));
  return text.substr(name.size()).starts_with(quote) ? name : "";
}

std::optional<std::string> find_open_heredoc(std::string_view command) {
  std::unordered_map<std::string_view, const char*> last_line_holding;
  // Later lines overwrite earlier ones, so each text maps to the last line that holds it. The
  // pointers lead into the command itself, and so compare as positions.
  for (const auto line : split_lines(command)) last_line_holding[trim(line)] = line.data();

  for (auto at = command.find("<<"); at != std::string_view::npos;
       at = command.find("<<", at + 1)) {
    const std::string_view delimiter = heredoc_delimiter(command.substr(at + 2));
    if (delimiter.empty()) continue;
    const auto line = last_line_holding.find(delimiter);
    // A terminator has to start after the delimiter was named. In "cat <<END\nbody\nEND" the name
    // is at offset 6 and the last such line at 15, so the document is closed.
    if (line == last_line_holding.end() || line->second <= delimiter.data()) {
      return fmt::format("unterminated heredoc (missing terminator line '{}')", delimiter);
    }
  }
  return std::nullopt;
}

std::optional<std::string> find_open_quote(std::string_view command) {
  bool in_single = false;
  bool in_double = false;
  bool in_backticks = false;
  std::size_t substitutions = 0;
  for (std::size_t at = 0; at < command.size(); ++at) {
    const char c = command[at];
    // Comes first because a backslash means nothing inside single quotes, where only the next
    // quote counts.
    if (in_single) {
      in_single = c != '\'';
    } else if (c == '\\') {
      // Skips the escaped character. At the end of the text this steps past it, and the loop
      // stops.
      ++at;
    } else if (c == '\'') {
      // An apostrophe inside double quotes is an ordinary character, as in "don't".
      in_single = !in_double;
    } else if (c == '"') {
      in_double = !in_double;
    } else if (c == '`') {
      in_backticks = !in_backticks;
    } else if (command.substr(at).starts_with("$(")) {
      ++substitutions;
    } else if (c == ')' && substitutions > 0) {
      --substitutions;
    }
  }
  // An open quote swallows whatever would have closed the rest, so it is named first: "echo $(echo
  // 'a" is reported as a single quote.
  if (in_single) return "unterminated single quote";
  if (in_double) return "unterminated double quote";
  if (substitutions > 0) return "unterminated command substitution $(...)";
  if (in_backticks) return "unterminated command substitution `...`";
  return std::nullopt;
}

// A guess from the text alone, which takes `$((1<<3))` for a here-document. It only serves to word
// a refusal better than bash does.
std::optional<std::string> detect_unterminated_syntax(std::string_view command) {
  if (auto reason = find_open_heredoc(command)) return reason;
  return find_open_quote(command);
}

bool ends_in_line_continuation(std::string_view command) {
  // Backslashes pair up from the left, so an even number at the end are escaped ones: "a\\" is
  // complete, while "a\" continues.
  return (command.size() - trim_suffixes(command, "\\").size()) % 2 == 1;
}

struct BashVerdict {
  std::optional<std::string> error;
  bool open_heredoc = false;  // To bash, only worth a warning.
};

Result<BashVerdict> check_bash_syntax(std::string_view command, const Context& context) {
  log::debug("[BASH_TOOL] Running bash -n syntax validation");
  // The "--" keeps a command that begins with a dash from being read as an option. The C locale
  // keeps bash's messages in English, which the search for its here-document warning depends on.
  auto checked = run_process({.program = "bash",
                              .args = {"-n", "-c", "--", std::string(command)},
                              .environment = {{"LC_ALL", "C"}}},
                             "", context);
  if (!checked) {
    // A cancelled or expired context also makes the run fail, and must not be taken for a bash
    // that cannot be started.
    TRY(context.check());
    // The keeper of child processes did not answer, and has been ended with every child of ours:
    // the call says so, and the next starts afresh.
    if (checked.error().is(ErrorKind::TimedOut)) return fail(checked.error());
    log::warn(
        "[BASH_TOOL] Failed to run bash -n validation: {}. Continuing without bash syntax check.",
        checked.error());
    // An empty verdict lets the command pass, except that the caller still looks for a trailing
    // backslash.
    return BashVerdict{};
  }
  const std::string message(trim(repair_utf8(std::move(checked->errors))));
  if (checked->status.success()) {
    log::debug("[BASH_TOOL] bash -n validation passed");
    // Bash reports success for a here-document that the end of the text cuts off, and only its
    // warning gives it away.
    return BashVerdict{.open_heredoc = contains(message, "delimited by end-of-file")};
  }
  log::warn("[BASH_TOOL] bash -n validation failed: {}", message);
  return BashVerdict{.error = message};
}

Failure unterminated_syntax_message(std::string_view reason) {
  return fail(
      "Detected potentially unterminated shell syntax: {}. This can hang a persistent shell "
      "waiting for more stdin. Prefer core_write/core_edit for file writes, and ensure the command "
      "is syntactically closed.",
      reason);
}

Failure bash_syntax_error_message(std::string_view message) {
  return fail(
      "Bash syntax validation failed: {}. This command has syntax errors and would hang or fail in "
      "execution. Please fix the syntax before retrying.",
      message);
}

}  // namespace

Result<void> check_command_syntax(std::string_view command, const Context& context) {
  // Bash would drop the NUL and run other text than was approved.
  if (command.find('\0') != std::string_view::npos) {
    return bash_syntax_error_message("command contains a NUL character");
  }
  TRY(const BashVerdict verdict, check_bash_syntax(command, context));
  if (verdict.error || verdict.open_heredoc) {
    // When the scan finds nothing, an error is still refused below in bash's words, but a mere
    // here-document warning lets the command through.
    if (const auto reason = detect_unterminated_syntax(command)) {
      return unterminated_syntax_message(*reason);
    }
  }
  // Stands before bash's own error, so that the clearer reason is given when both apply.
  if (ends_in_line_continuation(command)) return unterminated_syntax_message(TRAILING_BACKSLASH);
  if (verdict.error) return bash_syntax_error_message(*verdict.error);
  return {};
}

}  // namespace zelvane::shell
