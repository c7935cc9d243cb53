#include "tools/json_repair.h"

#include "base/result.h"
#include "base/text.h"
#include "base/utf8.h"

namespace zelvane::tools {
namespace {

enum class Place { Structure, Literal, Escape };

// Where the character after `character` stands.
Place after(Place place, char32_t character) {
  if (place == Place::Escape) return Place::Literal;
  if (character == '"') return place == Place::Literal ? Place::Structure : Place::Literal;
  return place == Place::Literal && character == '\\' ? Place::Escape : place;
}

std::string escape(char32_t control) {
  if (control == '\t') return "\\t";
  if (control == '\n') return "\\n";
  if (control == '\r') return "\\r";
  return fmt::format("\\u{:04x}", static_cast<unsigned>(control));
}

bool nothing_follows(std::string_view rest) {
  rest = trim_start(rest);
  return rest.empty() || rest.front() == '}' || rest.front() == ']';
}

}  // namespace

std::string_view strip_code_fences(std::string_view text) {
  constexpr std::string_view FENCE = "```";
  text = trim(text);
  if (!text.starts_with(FENCE)) return text;
  const std::size_t fence_line_end = text.find('\n');
  if (fence_line_end == std::string_view::npos) return {};
  text.remove_prefix(fence_line_end + 1);
  return trim(text.substr(0, text.rfind(FENCE)));
}

std::string escape_json_control_chars(std::string_view text) {
  std::string repaired;
  repaired.reserve(text.size());
  Place place = Place::Structure;
  for (std::size_t offset = 0; offset < text.size();) {
    const char32_t character = next_char(text, offset);
    if (place == Place::Literal && is_control_char(character)) {
      repaired += escape(character);
    } else {
      append_char(repaired, character);
    }
    place = after(place, character);
  }
  return repaired;
}

std::string remove_trailing_commas(std::string_view text) {
  std::string repaired;
  repaired.reserve(text.size());
  Place place = Place::Structure;
  for (std::size_t offset = 0; offset < text.size(); ++offset) {
    const char byte = text[offset];
    if (place == Place::Structure && byte == ',' && nothing_follows(text.substr(offset + 1))) {
      continue;
    }
    repaired += byte;
    place = after(place, static_cast<unsigned char>(byte));
  }
  return repaired;
}

std::optional<std::string> close_unbalanced_json(std::string_view text) {
  std::string closers;
  Place place = Place::Structure;
  for (const char byte : text) {
    place = after(place, static_cast<unsigned char>(byte));
    if (place != Place::Structure) continue;
    if (byte == '{' || byte == '[') {
      closers += byte == '{' ? '}' : ']';
    } else if (byte == '}' || byte == ']') {
      if (!closers.ends_with(byte)) return std::nullopt;
      closers.pop_back();
    }
  }
  if (place != Place::Structure || closers.empty()) return std::nullopt;
  return std::string(text).append(closers.rbegin(), closers.rend());
}

}  // namespace zelvane::tools
