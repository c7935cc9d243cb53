#include "tools/summaries.h"

#include "base/secrets.h"
#include "base/shorten.h"
#include "base/text.h"
#include "base/utf8.h"
#include "tools/json_repair.h"
#include "tools/tool_result.h"

namespace zelvane::tools {
namespace {

constexpr std::size_t KEY_WIDTH = 64;
constexpr std::size_t SUMMARY_CHARS = 300;
// Enough of a long text's start or end, in characters or bytes, for its summary, however much of it
// is white space that collapses.
constexpr std::size_t LOOKED_AT_FOR_SUMMARY = 64 * SUMMARY_CHARS;

// The text under the first of `keys` that `arguments` holds, even if that value is no text.
std::string_view first_present(JsonView arguments, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    if (const JsonView value = arguments[key]; value.exists()) return value.text();
  }
  return {};
}

std::optional<std::string> key_by_schema(const Json* definition, JsonView arguments, Access access,
                                         KeyForm form) {
  const Json* properties = definition;
  for (const std::string_view key : {"function", "parameters", "properties"}) {
    if (properties) properties = find_member(*properties, key);
  }
  const auto has = [&](std::string_view key) {
    return properties && find_member(*properties, key);
  };

  if (has("file_path")) return display_key_path(arguments["file_path"].text(), access);
  for (const std::string_view key : {"command", "query", "prompt", "input", "text"}) {
    if (has(key)) return line_key(arguments[key].text(), form);
  }
  if (has("url")) return text_key(arguments["url"].text(), form);
  if (!has("path")) return std::nullopt;
  if (!has("pattern")) return display_key_path(arguments["path"].text(), access);
  return path_pattern_key(arguments["path"].string(), arguments["pattern"].text(), access);
}

std::string key_by_name(std::string_view name, JsonView arguments, Access access, KeyForm form) {
  if (contains_any(name, {"bash", "execute"})) {
    return line_key(first_present(arguments, {"command", "cmd"}), form);
  }
  if (contains_any(name, {"write", "edit", "view", "diagnostics", "read"})) {
    return display_key_path(first_present(arguments, {"file_path", "filepath", "path"}), access);
  }
  if (contains_any(name, {"ls", "grep", "glob", "tree"})) {
    return display_key_path(first_present(arguments, {"path", "directory", "pattern"}), access);
  }
  if (contains_any(name, {"fetch", "curl", "http"})) return text_key(arguments["url"].text(), form);
  return line_key(first_present(arguments, {"file_path", "path", "command", "url"}), form);
}

// The last `count` characters of the collapsed text. An output may run to megabytes, so only as
// much of its end is looked at as turns out to be needed: a window whose collapsed text holds
// `count` characters ends as the whole text does. Most outputs are dense, and twice the count
// is enough; a window that falls short grows fourfold.
std::string collapsed_tail(std::string_view text, std::size_t count) {
  for (std::size_t window = 2 * count;; window *= 4) {
    const bool whole = window >= text.size();
    const std::size_t start = whole ? 0 : ceil_char_boundary(text, text.size() - window);
    const std::string line = collapse_white_space(text.substr(start));
    if (whole || count_chars(line) >= count) return std::string(last_chars(line, count));
  }
}

bool is_unset(const std::optional<std::string>& summary) { return !summary || is_blank(*summary); }

}  // namespace

std::string text_key(std::string_view text, KeyForm form) {
  if (is_blank(text)) return "*";
  if (form != KeyForm::Shown) return std::string(trim(text));
  // Scrubbed before a cut, which would leave of a secret what is no longer known by its shape.
  const std::string_view trimmed = trim(text);
  std::string key = truncate_to_width(trimmed, KEY_WIDTH);
  return key == trimmed ? key : truncate_to_width(scrub_secrets(trimmed), KEY_WIDTH);
}

std::string line_key(std::string_view text, KeyForm form) {
  if (form == KeyForm::Shown) return compact_text(text);
  // As written: two texts that differ only in their spaces or line breaks may do different things.
  return is_blank(text) ? "*" : std::string(trim(text));
}

std::string display_key_path(std::string_view path, Access access) {
  path = trim(path);
  if (path.empty() || path == "*") return "*";
  const auto resolved = resolve_in_workspace(path, access);
  return resolved ? path_text(*resolved) : std::string(path);
}

std::string path_pattern_key(std::optional<std::string_view> path, std::string_view pattern,
                             Access access) {
  return fmt::format("{} :: {}", display_key_path(path.value_or("."), access),
                     is_blank(pattern) ? "*" : trim(pattern));
}

std::string summarize_tool_args(std::string_view tool_name, std::string_view arguments,
                                const Json* definition, Access access, KeyForm form) {
  JsonDocument document;
  auto parsed = document.parse(arguments);
  if (!parsed) parsed = document.parse(escape_json_control_chars(arguments));
  if (!parsed) return "*";
  if (auto key = key_by_schema(definition, *parsed, access, form)) return std::move(*key);
  return key_by_name(to_lower(tool_name), *parsed, access, form);
}

// Each summary is scrubbed before it is cut, which would leave of a secret what is no longer known
// by its shape.
std::string summarize_tool_input(std::string_view text) {
  std::string line = collapse_white_space(text);
  if (line.empty()) return "*";
  if (count_chars(line) <= SUMMARY_CHARS) return line;
  line = collapse_white_space(scrubbed_head(text, LOOKED_AT_FOR_SUMMARY));
  if (count_chars(line) <= SUMMARY_CHARS) return line;
  return fmt::format("{}...", first_chars(line, SUMMARY_CHARS - 3));
}

std::string summarize_tool_output(std::string_view text) {
  return is_blank(text) ? "no output"
                        : collapsed_tail(scrubbed_tail(text, LOOKED_AT_FOR_SUMMARY), SUMMARY_CHARS);
}

void complete_summaries(ToolResult& result) {
  if (is_unset(result.response_summary)) result.response_summary = "no output";
  if (is_unset(result.input_summary)) result.input_summary = summarize_tool_input(result.key_path);
  if (is_unset(result.output_summary)) {
    result.output_summary = summarize_tool_output(result.stdout_text);
  }
}

std::string elapsed_text(Duration elapsed) {
  return fmt::format("{:.2f} s", static_cast<double>(whole_ms(elapsed)) / 1000.0);
}

}  // namespace zelvane::tools
