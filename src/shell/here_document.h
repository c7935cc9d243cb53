#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelvane::shell {

struct HereDocument {
  std::string delimiter;
  bool strips_tabs = false;  // Opened by "<<-".
  bool expands = false;      // The delimiter had no quotes, so substitutions in the body run.
  // Where the command that reads it stands among the scanned commands, once it has ended.
  std::optional<std::size_t> reader;

  // Takes the body and its terminator off the front of `text`, and gives the body. Nothing, with
  // `text` unchanged, when it is not certain where bash would end it.
  std::optional<std::string_view> take_body(std::string_view& text, bool in_substitution) const;
};

}  // namespace zelvane::shell
