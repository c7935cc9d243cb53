#include "base/surrogates.h"

#include <charconv>
#include <string_view>

namespace zelvane::inline base {
namespace {

constexpr std::string_view REPLACEMENT = R"(\ufffd)";
constexpr std::size_t ESCAPE_SIZE = REPLACEMENT.size();

enum class Half { Neither, High, Low };

// Which half of a pair the escape at the start of `text` stands for.
Half half_at(std::string_view text) {
  if (text.size() < ESCAPE_SIZE || !text.starts_with(R"(\u)")) return Half::Neither;
  unsigned unit = 0;
  std::from_chars(text.data() + 2, text.data() + ESCAPE_SIZE, unit, 16);
  if (unit < 0xD800 || unit > 0xDFFF) return Half::Neither;
  return unit < 0xDC00 ? Half::High : Half::Low;
}

}  // namespace

std::string repair_surrogate_escapes(std::string json) {
  // Stepping over the escaped character keeps the second backslash of "\\" from starting an escape.
  for (auto at = json.find('\\'); at != std::string::npos; at = json.find('\\', at + 2)) {
    const std::string_view rest = std::string_view(json).substr(at);
    const Half half = half_at(rest);
    if (half == Half::High && half_at(rest.substr(ESCAPE_SIZE)) == Half::Low) {
      at += ESCAPE_SIZE;
    } else if (half != Half::Neither) {
      json.replace(at, ESCAPE_SIZE, REPLACEMENT);
    }
  }
  return json;
}

}  // namespace zelvane::inline base
