/*
 * Checks, repairs, decodes and cuts UTF-8, with ICU's macros doing the decoding. Repair decodes
 * and encodes again one character at a time, through next_char and append_char. Counting and
 * cutting never decode: they only ask whether a byte is a continuation byte, and step over those
 * to reach a boundary. Offsets are in bytes throughout, counts in characters.
 */
#include "base/utf8.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace zelvane::inline base {
namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The mask picks the top bit of each of the eight bytes, so byte order does not matter. A shorter
// rest answers false and is left to the decoder.
bool starts_with_eight_ascii(std::string_view bytes) {
  std::uint64_t word = 0;
  if (bytes.size() < sizeof word) return false;
  std::memcpy(&word, bytes.data(), sizeof word);
  return (word & 0x8080'8080'8080'8080) == 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t offset = 0; offset < bytes.size();) {
    if (starts_with_eight_ascii(bytes.substr(offset))) {
      offset += 8;
      continue;
    }
    UChar32 character = 0;
    U8_NEXT(bytes.data(), offset, bytes.size(), character);
    if (character < 0) return false;
  }
  return true;
}

std::string repair_utf8(std::string bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  std::string repaired;
  // Only a first guess: a broken single byte grows into the three bytes of U+FFFD.
  repaired.reserve(bytes.size());
  for (std::size_t offset = 0; offset < bytes.size();) {
    append_char(repaired, next_char(bytes, offset));
  }
  return repaired;
}

char32_t next_char(std::string_view text, std::size_t& offset) {
  UChar32 character = 0;
  U8_NEXT_OR_FFFD(text.data(), offset, text.size(), character);
  return character;
}

void append_char(std::string& text, char32_t character) {
  // The append macro checks no capacity, so the buffer has room for the longest encoding.
  std::array<char, U8_MAX_LENGTH> bytes{};
  std::size_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, character);
  text.append(bytes.data(), length);
}

std::size_t count_chars(std::string_view text) {
  // Each character has exactly one byte that is not a continuation: "aé" is 3 bytes, less 1, so 2.
  return text.size() - std::ranges::count_if(text, is_continuation);
}

std::string describe_char_at(std::string_view text, std::size_t offset) {
  std::size_t end = offset;
  const auto character = static_cast<std::uint32_t>(next_char(text, end));
  // The end is tested first, so the only character of a text is "at its end". In "ab\ncd", offset
  // 2 gives 2 + 1, "as its character 3".
  const std::string place =
      end == text.size() ? "at its end"
      : offset == 0      ? "at its start"
                    : fmt::format("as its character {}", count_chars(text.substr(0, offset)) + 1);
  return fmt::format("U+{:04X} {}", character, place);
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  // A character takes at least one byte, so `count` characters cannot be fewer bytes than that.
  if (count >= text.size()) return text;
  std::size_t end = 0;
  // Adding 1 steps into the character, and the ceiling moves past the rest of it. For "aéb" and a
  // count of 2, `end` goes 0, 1, 3.
  for (; count > 0 && end < text.size(); --count) end = ceil_char_boundary(text, end + 1);
  return text.substr(0, end);
}

std::string_view last_chars(std::string_view text, std::size_t count) {
  if (count >= text.size()) return text;
  std::size_t start = text.size();
  for (; count > 0 && start > 0; --count) start = floor_char_boundary(text, start - 1);
  return text.substr(start);
}

std::size_t floor_char_boundary(std::string_view text, std::size_t offset) {
  // Returns before the loop could read at or past the end.
  if (offset >= text.size()) return text.size();
  while (offset > 0 && is_continuation(text[offset])) --offset;
  return offset;
}

std::size_t ceil_char_boundary(std::string_view text, std::size_t offset) {
  while (offset < text.size() && is_continuation(text[offset])) ++offset;
  return std::min(offset, text.size());
}

}  // namespace zelvane::inline base
