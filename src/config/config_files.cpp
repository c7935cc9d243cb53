#include "config/config_files.h"

#include <vector>

#include "base/record.h"
#include "base/text.h"
#include "config/paths.h"

namespace zelvane::config {
namespace {

// Where a JSON text holds a comment, which JSON does not allow: the line of its first one outside
// a string, and its opening.
std::optional<std::pair<std::size_t, std::string_view>> find_comment(std::string_view text) {
  std::size_t line = 1;
  bool in_string = false;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char each = text[index];
    if (each == '\n') ++line;
    if (in_string) {
      if (each == '\\') ++index;
      if (each == '"') in_string = false;
    } else if (each == '"') {
      in_string = true;
    } else if (each == '/' && index + 1 < text.size() &&
               (text[index + 1] == '/' || text[index + 1] == '*')) {
      return std::pair(line, text.substr(index, 2));
    }
  }
  return std::nullopt;
}

template <class Content>
ConfigFile<Content> read_config_file(const fs::path& path) {
  const auto text = read_text_file(path);
  if (!text) {
    if (text.error().is(ErrorKind::NotFound)) return {path, FileState::Missing};
    // Bytes that are not text were read, and are as damaged as text that does not parse.
    if (text.error().is(ErrorKind::Malformed)) {
      return {path, FileState::Malformed, {}, text.error()};
    }
    return {path, FileState::Unreadable, {}, std::nullopt, text.error()};
  }
  auto content = read_json_text<Content>(*text);
  if (content) return {path, FileState::Parsed, std::move(*content)};
  if (is_blank(*text)) return {path, FileState::Blank, {}, content.error()};
  return {path, FileState::Malformed, {}, parse_failure(*text, content.error())};
}

}  // namespace

template <class Content>
std::optional<Error> ConfigFile<Content>::problem() const {
  const std::optional<Error>& cause = read_error ? read_error : parse_error;
  if (!is_unusable() || !cause) return std::nullopt;
  return cause->prefixed(fmt::format("Could not read {}", path_text(path)));
}

template struct ConfigFile<UserOverrideConfig>;
template struct ConfigFile<RuntimeConfig>;

Error parse_failure(std::string_view text, Error error) {
  constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
  std::vector<std::string> problems;
  if (text.starts_with(BYTE_ORDER_MARK)) {
    problems.emplace_back(
        "it begins with a byte-order mark, which JSON does not allow: save it as UTF-8 without "
        "one");
  }
  if (const auto comment = find_comment(text)) {
    problems.push_back(
        fmt::format("line {} holds a comment ({}), which JSON does not allow: remove it",
                    comment->first, comment->second));
  }
  if (problems.empty()) return error;
  return Error(join(problems, "; "), error.kind());
}

ConfigFile<UserOverrideConfig> read_user_config(const Environment& environment) {
  return read_config_file<UserOverrideConfig>(user_config_path(environment));
}

ConfigFile<RuntimeConfig> read_runtime_config(const Environment& environment) {
  return read_config_file<RuntimeConfig>(runtime_config_path(environment));
}

}  // namespace zelvane::config
