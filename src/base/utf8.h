#pragma once

#include <string>
#include <string_view>

// A "character" is a Unicode scalar value. Text is repaired where it enters the engine, so all
// but the first two functions expect valid UTF-8; they stay within bounds on anything.
namespace zelvane::inline base {

bool is_valid_utf8(std::string_view bytes);
// What a reader says of bytes that it refuses instead of repairing.
inline constexpr std::string_view NOT_UTF8 = "stream did not contain valid UTF-8";
// Replaces each broken sequence by U+FFFD. Valid text is handed back without a copy.
std::string repair_utf8(std::string bytes);

// C0, DEL and C1: what the Unicode character database calls a control.
constexpr bool is_control_char(char32_t character) {
  return character < 0x20 || (character >= 0x7F && character <= 0x9F);
}

// Decodes the character at `offset`, which must be inside `text`, and moves past it.
char32_t next_char(std::string_view text, std::size_t& offset);
void append_char(std::string& text, char32_t character);

std::size_t count_chars(std::string_view text);
// The character that begins at `offset` and where it lies, in words that do not quote the rest of
// a text that may be a secret: "U+00A0 at its end", "U+000A as its character 7".
std::string describe_char_at(std::string_view text, std::size_t offset);
std::string_view first_chars(std::string_view text, std::size_t count);
std::string_view last_chars(std::string_view text, std::size_t count);

// The nearest character boundary at or before, or at or after, `offset`; at most the size.
std::size_t floor_char_boundary(std::string_view text, std::size_t offset);
std::size_t ceil_char_boundary(std::string_view text, std::size_t offset);

// The longest prefix of whole characters within `limit` bytes.
inline std::string_view first_bytes(std::string_view text, std::size_t limit) {
  return text.substr(0, floor_char_boundary(text, limit));
}

// The longest suffix of whole characters within `limit` bytes.
inline std::string_view last_bytes(std::string_view text, std::size_t limit) {
  return text.substr(limit >= text.size() ? 0 : ceil_char_boundary(text, text.size() - limit));
}

}  // namespace zelvane::inline base
