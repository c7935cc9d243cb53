/*
 * Trims, splits, searches and rewrites UTF-8 text. The trim of the start, the split into words and
 * the collapse of white space share one helper, which measures a run of white or other characters
 * and stops before the first of the other sort. Results that are views copy no bytes, so the text
 * must outlive them. Nothing is kept between calls.
 */
#include "base/text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <algorithm>
#include <cstring>

#include "base/utf8.h"

namespace zelvane::inline base {
namespace {

constexpr auto npos = std::string_view::npos;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of the longest prefix whose characters all are, or all are not, white space. An ASCII
// byte is a character of its own, and is told here without decoding it: nearly all text is ASCII.
std::size_t run_length(std::string_view text, bool white) {
  std::size_t length = 0;
  for (std::size_t next = 0; next < text.size(); length = next) {
    const auto byte = static_cast<unsigned char>(text[next]);
    bool is_white = false;
    if (byte < 0x80) {
      is_white = byte == ' ' || (byte >= '\t' && byte <= '\r');
      ++next;
    } else {
      is_white = is_white_space(next_char(text, next));
    }
    if (is_white != white) break;
  }
  return length;
}

}  // namespace

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view trim_start(std::string_view text) { return text.substr(run_length(text, true)); }

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    const std::size_t start = floor_char_boundary(text, text.size() - 1);
    std::size_t end = start;
    // The decoded character must also reach the end of the text: bytes left over behind it are no
    // white space, so trimming stops there.
    if (!is_white_space(next_char(text, end)) || end != text.size()) break;
    text = text.substr(0, start);
  }
  return text;
}

std::optional<std::string> non_blank(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// An empty prefix starts every text and removes nothing, so without the test for it the loop would
// not end.
std::string_view trim_prefixes(std::string_view text, std::string_view prefix) {
  while (!prefix.empty() && text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

std::string_view trim_suffixes(std::string_view text, std::string_view suffix) {
  while (!suffix.empty() && text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return text;
}

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) return to_ascii_lower(text);
  std::string lowered;
  icu::StringByteSink sink(&lowered);
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale is ICU's root, so the result does not vary with the machine's language, as
  // "I" would under Turkish rules.
  icu::CaseMap::utf8ToLower("", 0, text, sink, nullptr, status);
  return U_SUCCESS(status) ? lowered : to_ascii_lower(text);
}

std::string to_ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = ascii_lower(c);
  return lowered;
}

bool equals_ignore_ascii_case(std::string_view left, std::string_view right) {
  return std::ranges::equal(left, right, {}, ascii_lower, ascii_lower);
}

bool is_ascii(std::string_view text) {
  // Taken as unsigned, since where char is signed the bytes of a non-ASCII character are negative
  // and would pass.
  return std::ranges::all_of(text, [](unsigned char c) { return c < 0x80; });
}

std::size_t find_text(std::string_view text, std::string_view needle, std::size_t from) {
  // Testing `from` first keeps the subtraction from wrapping below zero.
  if (from > text.size() || needle.size() > text.size() - from) return npos;
  if (needle.empty()) return from;
  const void* found = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return found ? static_cast<const char*>(found) - text.data() : npos;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (std::size_t end = 0; (end = text.find(separator)) != npos; text.remove_prefix(end + 1)) {
    pieces.push_back(text.substr(0, end));
  }
  // What follows the last separator is a piece even when empty, so the result is never empty:
  // "a,b," split at commas gives "a", "b" and "".
  pieces.push_back(text);
  return pieces;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines = split(text, '\n');
  // No line feed ended this piece, so it is set aside before the loop and keeps a "\r" at its end.
  const std::string_view unterminated = lines.back();
  lines.pop_back();
  for (std::string_view& line : lines) {
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  if (!unterminated.empty()) lines.push_back(unterminated);
  return lines;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  while (!(text = trim_start(text)).empty()) {
    // The text starts with a character that is not white here, so the run is never empty and the
    // loop moves on.
    words.push_back(text.substr(0, run_length(text, false)));
    text.remove_prefix(words.back().size());
  }
  return words;
}

std::string collapse_white_space(std::string_view text) {
  std::string line;
  while (!(text = trim_start(text)).empty()) {
    const std::size_t word = run_length(text, false);
    if (!line.empty()) line += ' ';
    line.append(text.substr(0, word));
    text.remove_prefix(word);
  }
  return line;
}

std::size_t count_lines(std::string_view text) {
  const auto ended = static_cast<std::size_t>(std::ranges::count(text, '\n'));
  return text.empty() || text.ends_with('\n') ? ended : ended + 1;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string replaced;
  // The search goes on behind each match, so inserted text is not searched again: "aaa" with "aa"
  // replaced by "a" gives "aa".
  for (std::size_t at = 0; !from.empty() && (at = find_text(text, from)) != npos;) {
    replaced.append(text.substr(0, at)).append(to);
    text.remove_prefix(at + from.size());
  }
  replaced.append(text);
  return replaced;
}

void append_paragraph(std::string& text, std::string_view paragraph) {
  if (!text.empty() && !paragraph.empty()) text += "\n\n";
  text += paragraph;
}

}  // namespace zelvane::inline base
