#include "base/shorten.h"

#include <fmt/format.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdint>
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

constexpr std::size_t HEAD_WIDTH = 30;
constexpr std::size_t TAIL_WIDTH = 31;
constexpr std::size_t COMPACT_WIDTH = HEAD_WIDTH + ELLIPSIS.size() + TAIL_WIDTH;
// How much of what follows a kept word stays in view with it.
constexpr std::size_t FOLLOWING_WIDTH = 32;

// C0 and C1 controls, and the marks, embeddings, overrides and isolates that change the order in
// which text is drawn.
bool is_hidden_control(char32_t character) {
  return character < 0x20 || (character >= 0x7F && character <= 0x9F) || character == 0x061C ||
         character == 0x200E || character == 0x200F ||
         (character >= 0x202A && character <= 0x202E) ||
         (character >= 0x2066 && character <= 0x2069);
}

std::string escape_controls(std::string text) {
  const auto needs_escape = [](unsigned char byte) {
    return byte < 0x20 || byte == 0x7F || byte == 0xC2 || byte == 0xD8 || byte == 0xE2;
  };
  if (std::ranges::none_of(text, needs_escape)) return text;
  std::string escaped;
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t start = offset;
    const char32_t character = next_char(text, offset);
    if (is_hidden_control(character)) {
      escaped += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(character));
    } else {
      escaped.append(text, start, offset - start);
    }
  }
  return escaped;
}

// A byte range of a line.
struct ShownSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

bool is_word_byte(char c) { return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.'; }

// Where `word` next stands in `line` from `from` on as a word of its own, not as a part of one.
std::size_t find_word(std::string_view line, std::string_view word, std::size_t from = 0) {
  for (std::size_t at = line.find(word, from); at != std::string_view::npos;
       at = line.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || !is_word_byte(line[at - 1])) &&
        (end == line.size() || !is_word_byte(line[end]))) {
      return at;
    }
  }
  return std::string_view::npos;
}

// Where `word` stands in `line`, each from the start of the path that holds it to the end of the
// next word, within a few columns. Only a few bytes around each are looked at, so that a line
// that names it many times costs no more than its length.
std::vector<ShownSpan> places_of_word(std::string_view line, std::string_view word) {
  constexpr std::size_t AROUND = 4 * FOLLOWING_WIDTH;
  std::vector<ShownSpan> places;
  if (word.empty()) return places;
  for (std::size_t at = find_word(line, word); at != std::string_view::npos;
       at = find_word(line, word, at + 1)) {
    const std::size_t end = at + word.size();
    std::string_view before = last_bytes(line.substr(0, at), AROUND);
    before.remove_prefix(before.rfind(' ') == std::string_view::npos ? 0 : before.rfind(' ') + 1);
    std::string_view after = first_bytes(line.substr(end), AROUND);
    const std::size_t next = std::min(after.find_first_not_of(' '), after.size());
    after = after.substr(0, after.find(' ', next));
    places.push_back({at - fitting_bytes(before, FOLLOWING_WIDTH, End::Back),
                      end + split_at_width(after, FOLLOWING_WIDTH).first.size()});
  }
  return places;
}

std::size_t count_words(std::string_view line, std::string_view word) {
  std::size_t count = 0;
  for (std::size_t at = find_word(line, word); at != std::string_view::npos;
       at = find_word(line, word, at + 1)) {
    ++count;
  }
  return count;
}

// The spans of `line` with "..." in place of each gap between them.
std::string join_shown(std::string_view line, std::vector<ShownSpan> shown) {
  std::ranges::sort(shown, {}, &ShownSpan::begin);
  std::string text;
  std::size_t reached = 0;
  for (const ShownSpan& span : shown) {
    if (span.end <= reached) continue;
    if (span.begin > reached) text.append(ELLIPSIS);
    text.append(
        line.substr(std::max(span.begin, reached), span.end - std::max(span.begin, reached)));
    reached = span.end;
  }
  if (reached < line.size()) text.append(ELLIPSIS);
  return text;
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

std::string compact_text(std::string_view text, std::span<const std::string_view> kept) {
  std::string line = escape_controls(collapse_white_space(text));
  if (line.empty()) return "*";
  if (fits(line, COMPACT_WIDTH)) return line;
  // Scrubbed whole before the cut, which would leave of a secret what is no longer known by its
  // shape, such as the end of a web token without its start.
  line = escape_controls(collapse_white_space(scrub_secrets(text)));
  if (fits(line, COMPACT_WIDTH)) return line;
  const std::size_t head = fitting_bytes(line, HEAD_WIDTH, End::Front);
  const std::size_t tail = fitting_bytes(line, TAIL_WIDTH, End::Back);
  std::vector<ShownSpan> shown{{0, head}};
  for (const std::string_view word : kept) {
    for (const ShownSpan& place : places_of_word(line, word)) shown.push_back(place);
  }
  shown.push_back({line.size() - tail, line.size()});
  return join_shown(line, shown);
}

std::string compact_lines(std::string_view text, const KeptWords& kept) {
  std::vector<std::string_view> lines;
  for (const std::string_view line : split(text, '\n')) {
    if (!is_blank(line)) lines.push_back(line);
  }
  if (lines.empty()) return "*";
  std::vector<KeptWord> named;
  if (kept && !std::ranges::all_of(lines, [](std::string_view line) {
        return fits(escape_controls(collapse_white_space(line)), COMPACT_WIDTH);
      })) {
    named = kept();
  }
  const bool can_place = std::ranges::all_of(named, [&](const KeptWord& each) {
    std::size_t found = 0;
    for (const std::string_view line : lines) found += count_words(line, each.word);
    return !each.word.empty() && found >= each.times;
  });
  std::vector<std::string_view> words;
  words.reserve(named.size());
  for (const KeptWord& each : named) words.push_back(each.word);
  std::vector<std::string> shown;
  shown.reserve(lines.size());
  for (const std::string_view line : lines) {
    shown.push_back(can_place ? compact_text(line, words)
                              : escape_controls(collapse_white_space(scrub_secrets(line))));
  }
  return join(shown, "\n");
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  const std::string_view head = first_bytes(text, max_bytes);
  return std::string(head.empty() ? first_chars(text, 1) : head).append(ELLIPSIS);
}

}  // namespace zelvane::inline base
