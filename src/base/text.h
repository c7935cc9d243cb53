#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Plain operations on UTF-8 text. "White space" is the Unicode White_Space property. Returned
// views point into the argument.
namespace zelvane::inline base {

bool is_white_space(char32_t character);
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
inline bool is_blank(std::string_view text) { return trim_start(text).empty(); }
// The trimmed text, unless nothing is left of it.
std::optional<std::string> non_blank(std::string_view text);
// These remove every repetition from the start, or from the end.
std::string_view trim_prefixes(std::string_view text, std::string_view prefix);
std::string_view trim_suffixes(std::string_view text, std::string_view suffix);

// The full Unicode lower-case mapping.
std::string to_lower(std::string_view text);
std::string to_ascii_lower(std::string_view text);
bool equals_ignore_ascii_case(std::string_view left, std::string_view right);

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
// Letters, digits and punctuation: not a blank, a control character or any byte of a non-ASCII one.
constexpr bool is_visible_ascii(char c) { return c > ' ' && c < '\x7F'; }
bool is_ascii(std::string_view text);

// The offset of `needle` at or after `from`, or npos. Linear, whatever the two texts hold.
std::size_t find_text(std::string_view text, std::string_view needle, std::size_t from = 0);
inline bool contains(std::string_view text, std::string_view needle) {
  return find_text(text, needle) != std::string_view::npos;
}

template <class Needles = std::initializer_list<std::string_view>>
bool contains_any(std::string_view text, const Needles& needles) {
  for (const auto& needle : needles) {
    if (contains(text, needle)) return true;
  }
  return false;
}

template <class Texts = std::initializer_list<std::string_view>>
bool is_one_of(std::string_view text, const Texts& candidates) {
  for (const auto& candidate : candidates) {
    if (text == candidate) return true;
  }
  return false;
}

// Every piece between separators, empty ones included.
std::vector<std::string_view> split(std::string_view text, char separator);
// Lines without their "\n" or "\r\n"; a final line ending starts no further line.
std::vector<std::string_view> split_lines(std::string_view text);
// The runs of characters between white space.
std::vector<std::string_view> split_words(std::string_view text);
// The words of `text` with one blank between them.
std::string collapse_white_space(std::string_view text);
// A line feed ends a line, and a last piece without one counts too.
std::size_t count_lines(std::string_view text);

template <class Texts>
std::string join(const Texts& texts, std::string_view separator) {
  std::string joined;
  std::string_view before;
  for (const auto& text : texts) {
    joined.append(before).append(text);
    before = separator;
  }
  return joined;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
// Appends `paragraph` to `text`, with an empty line between them when neither is empty.
void append_paragraph(std::string& text, std::string_view paragraph);

// The number that is the whole of `text`, read without the locale. A leading "+" is allowed.
template <class Number>
std::optional<Number> parse_number(std::string_view text) {
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
  Number number{};
  const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (problem != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

}  // namespace zelvane::inline base
