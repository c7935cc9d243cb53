#include "base/shorten.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <vector>

#include "base/secrets.h"
#include "base/text.h"
#include "base/utf8.h"

namespace zelvane::inline base {
namespace {

constexpr std::string_view ELLIPSIS = "...";
constexpr char32_t ZERO_WIDTH_JOINER = 0x200D;
constexpr char32_t EMOJI_PRESENTATION_SELECTOR = 0xFE0F;

bool is_printable_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= ' ' && c <= '~'; });
}

bool is_zero_width(UChar32 character) {
  const auto syllable_part = u_getIntPropertyValue(character, UCHAR_HANGUL_SYLLABLE_TYPE);
  return u_hasBinaryProperty(character, UCHAR_GRAPHEME_EXTEND) ||
         u_hasBinaryProperty(character, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
         syllable_part == U_HST_VOWEL_JAMO || syllable_part == U_HST_TRAILING_JAMO;
}

std::size_t character_width(UChar32 character) {
  if (is_zero_width(character)) return 0;
  const auto width = u_getIntPropertyValue(character, UCHAR_EAST_ASIAN_WIDTH);
  return width == U_EA_WIDE || width == U_EA_FULLWIDTH || width == U_EA_AMBIGUOUS ? 2 : 1;
}

std::size_t grapheme_width(std::string_view grapheme) {
  if (grapheme == "\r\n") return 1;
  std::size_t offset = 0;
  const auto first = static_cast<UChar32>(next_char(grapheme, offset));
  std::size_t width = character_width(first);
  while (offset < grapheme.size()) {
    const char32_t character = next_char(grapheme, offset);
    // An emoji sequence is drawn as one picture, however many characters it is made of.
    const bool joins = character == ZERO_WIDTH_JOINER || character == EMOJI_PRESENTATION_SELECTOR ||
                       u_hasBinaryProperty(static_cast<UChar32>(character), UCHAR_EMOJI_MODIFIER);
    if (joins && u_hasBinaryProperty(first, UCHAR_EMOJI)) return 2;
    width += character_width(static_cast<UChar32>(character));
  }
  return width;
}

enum class End { Front, Back };

// The size in bytes of the whole graphemes at one end of `text` that fit into `max_width`.
std::size_t fitting_bytes(std::string_view text, std::size_t max_width, End end) {
  // No character is wider in columns than it is long in bytes.
  if (text.size() <= max_width) return text.size();
  if (is_printable_ascii(text)) return std::min(text.size(), max_width);

  UErrorCode status = U_ZERO_ERROR;
  const icu::LocalUTextPointer source(
      utext_openUTF8(nullptr, text.data(), std::ssize(text), &status));
  const icu::LocalUBreakIteratorPointer breaks(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
  ubrk_setUText(breaks.getAlias(), source.getAlias(), &status);
  if (U_FAILURE(status)) return 0;

  const bool forwards = end == End::Front;
  std::int32_t reached = forwards ? ubrk_first(breaks.getAlias()) : ubrk_last(breaks.getAlias());
  std::size_t bytes = 0;
  for (std::size_t width = 0;;) {
    const auto next = forwards ? ubrk_next(breaks.getAlias()) : ubrk_previous(breaks.getAlias());
    if (next == UBRK_DONE) return bytes;
    const auto grapheme = text.substr(std::min(reached, next), std::abs(next - reached));
    width += grapheme_width(grapheme);
    if (width > max_width) return bytes;
    bytes += grapheme.size();
    reached = next;
  }
}

bool fits(std::string_view text, std::size_t max_width) {
  return fitting_bytes(text, max_width, End::Front) == text.size();
}

}  // namespace

std::pair<std::string_view, std::string_view> split_at_width(std::string_view text,
                                                             std::size_t max_width) {
  const std::size_t cut = fitting_bytes(text, max_width, End::Front);
  return {text.substr(0, cut), text.substr(cut)};
}

std::string truncate_to_width(std::string_view text, std::size_t max_width) {
  if (fits(text, max_width)) return std::string(text);
  const std::size_t room = max_width - std::min(max_width, ELLIPSIS.size());
  return std::string(split_at_width(text, room).first).append(ELLIPSIS);
}

std::string compact_text(std::string_view text) {
  constexpr std::size_t HEAD_WIDTH = 30;
  constexpr std::size_t TAIL_WIDTH = 31;
  constexpr std::size_t WIDTH = HEAD_WIDTH + ELLIPSIS.size() + TAIL_WIDTH;
  std::string line = collapse_white_space(text);
  if (line.empty()) return "*";
  if (fits(line, WIDTH)) return line;
  // Scrubbed whole before the cut, which would leave of a secret what is no longer known by its
  // shape, such as the end of a web token without its start.
  line = collapse_white_space(scrub_secrets(text));
  if (fits(line, WIDTH)) return line;
  const std::size_t head = fitting_bytes(line, HEAD_WIDTH, End::Front);
  const std::size_t tail = fitting_bytes(line, TAIL_WIDTH, End::Back);
  return line.replace(head, line.size() - head - tail, ELLIPSIS);
}

std::string compact_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (const std::string_view line : split(text, '\n')) {
    if (!is_blank(line)) lines.push_back(compact_text(line));
  }
  return lines.empty() ? "*" : join(lines, "\n");
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  const std::string_view head = first_bytes(text, max_bytes);
  return std::string(head.empty() ? first_chars(text, 1) : head).append(ELLIPSIS);
}

}  // namespace zelvane::inline base
