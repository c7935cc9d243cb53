#include "shell/here_document.h"

#include <algorithm>

#include "base/text.h"

namespace zelvane::shell {
namespace {

// With `joins`, a backslash before a line feed makes one line of two.
std::string take_line(std::string_view& text, bool joins) {
  std::string line;
  while (!text.empty() && !text.starts_with('\n')) {
    const std::string_view next = text.substr(0, joins && text.starts_with('\\') ? 2 : 1);
    if (next != "\\\n") line += next;
    text.remove_prefix(next.size());
  }
  if (!text.empty()) text.remove_prefix(1);
  return line;
}

}  // namespace

std::optional<std::string_view> HereDocument::take_body(std::string_view& text,
                                                        bool in_substitution) const {
  // Bash takes substitutions and escapes in a delimiter otherwise than in any other word.
  if (contains_any(delimiter, {"$", "\\"})) return std::nullopt;
  for (std::string_view rest = text; !rest.empty();) {
    const std::string_view body = text.substr(0, text.size() - rest.size());
    if (strips_tabs) rest.remove_prefix(std::min(rest.find_first_not_of('\t'), rest.size()));
    const std::string_view from_line = rest;
    const std::string line = take_line(rest, expands);
    if (line == delimiter) {
      text = rest;
      return body;
    }
    // The parenthesis that closes a substitution may stand on the terminator's own line.
    if (in_substitution && from_line.starts_with(delimiter) &&
        line.find(')', delimiter.size()) != std::string::npos) {
      text = from_line.substr(delimiter.size());
      return body;
    }
  }
  return std::nullopt;
}

}  // namespace zelvane::shell
