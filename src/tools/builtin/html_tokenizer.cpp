/*
 * Cuts HTML into tokens by taking pieces off the front of `rest_`, the tokenizer's only state.
 * `next` chooses by the first bytes whether to read a tag, skip a comment or declaration, or take
 * text. Attributes are kept as views of the input, which has to outlive the tokens, and references
 * in them are decoded only when `attribute` asks. libxml2 serves only as the table of named
 * characters.
 */
#include "tools/builtin/html_tokenizer.h"

#include <libxml/HTMLparser.h>

#include <charconv>
#include <unordered_map>

#include "base/text.h"
#include "base/utf8.h"

namespace zelvane::tools {
namespace {

constexpr std::string_view SPACE = " \t\n\f\r";
// Bounds the search for ";" after each "&"; without it a text full of "&" could take quadratic
// time.
constexpr std::size_t MAX_REFERENCE_SIZE = 32;
constexpr char32_t LAST_NAMED_CHARACTER = 0x2666;
constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

using Entities = std::unordered_map<std::string_view, char32_t>;

// The library searches its own table from the start for each name.
Entities index_entities() {
  Entities entities;
  for (char32_t character = 1; character <= LAST_NAMED_CHARACTER; ++character) {
    if (const auto* entity = htmlEntityValueLookup(character)) entities[entity->name] = character;
  }
  return entities;
}

std::optional<char32_t> numbered_character(std::string_view digits) {
  const bool is_hexadecimal = digits.starts_with('x') || digits.starts_with('X');
  if (is_hexadecimal) digits.remove_prefix(1);
  std::uint32_t code = 0;
  const char* const end = digits.data() + digits.size();
  // Empty digits need their own test, as `from_chars` then stops at `end` too. A number too large
  // for 32 bits also gets past, but leaves `code` at 0 and so becomes the replacement character.
  if (digits.empty() ||
      std::from_chars(digits.data(), end, code, is_hexadecimal ? 16 : 10).ptr != end) {
    return std::nullopt;
  }
  const bool is_character = code != 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
  return is_character ? code : REPLACEMENT_CHARACTER;
}

// `name` is what stands between "&" and ";".
std::optional<char32_t> referenced_character(std::string_view name) {
  if (name.starts_with('#')) return numbered_character(name.substr(1));
  static const auto& entities = *new Entities(index_entities());
  const auto found = entities.find(name);
  return found == entities.end() ? std::nullopt : std::optional(found->second);
}

// The result is not searched again, so "&amp;lt;" gives "&lt;" and no further. An unknown name
// keeps its "&" and stays as text.
std::string decode_references(std::string_view text) {
  std::string decoded;
  for (std::size_t start = text.find('&'); start != std::string_view::npos;
       start = text.find('&')) {
    decoded += text.substr(0, start);
    text.remove_prefix(start + 1);
    const std::size_t end = text.substr(0, MAX_REFERENCE_SIZE).find(';');
    const auto character =
        end == std::string_view::npos ? std::nullopt : referenced_character(text.substr(0, end));
    append_char(decoded, character.value_or('&'));
    if (character) text.remove_prefix(end + 1);
  }
  return decoded.append(text);
}

// Without a letter after it, as in "a < b", the opening is plain text.
bool starts_tag(std::string_view text, std::string_view opening) {
  return text.starts_with(opening) && text.size() > opening.size() &&
         is_ascii_alpha(text[opening.size()]);
}

}  // namespace

std::string HtmlToken::attribute(std::string_view name) const {
  for (const auto& [key, value] : attributes) {
    if (equals_ignore_ascii_case(key, name)) return decode_references(value);
  }
  return {};
}

std::optional<HtmlToken> HtmlTokenizer::next() {
  while (!rest_.empty()) {
    if (starts_tag(rest_, "<")) return read_tag(HtmlToken::Kind::StartTag);
    if (starts_tag(rest_, "</")) return read_tag(HtmlToken::Kind::EndTag);
    if (rest_.starts_with("<!--")) {
      skip_past("-->");
    } else if (rest_.starts_with("<!") || rest_.starts_with("<?")) {
      skip_past(">");
    } else {
      // Searching from 1 takes at least one byte, even a "<" that opens nothing: "1 < 2" gives "1
      // " and then "< 2".
      return HtmlToken{.text = decode_references(take(rest_.find('<', 1)))};
    }
  }
  return std::nullopt;
}

// A `size` of npos takes all that is left, so callers can pass on the result of a search
// unchecked.
std::string_view HtmlTokenizer::take(std::size_t size) {
  const std::string_view taken = rest_.substr(0, size);
  rest_.remove_prefix(taken.size());
  return taken;
}

void HtmlTokenizer::skip_past(std::string_view mark) {
  take(rest_.find(mark));
  take(mark.size());
}

// Leaves the end tag in place for `next`; without one, everything left is skipped.
void HtmlTokenizer::skip_to_end_tag(std::string_view name) {
  for (take(rest_.find("</")); !rest_.empty(); take(rest_.find("</", 1))) {
    if (equals_ignore_ascii_case(rest_.substr(2, name.size()), name)) return;
  }
}

HtmlToken HtmlTokenizer::read_tag(HtmlToken::Kind kind) {
  take(kind == HtmlToken::Kind::EndTag ? 2 : 1);
  HtmlToken tag{kind, to_ascii_lower(take(rest_.find_first_of(" \t\n\f\r/>")))};
  bool closes_itself = false;
  for (;;) {
    // Set anew in each round, so only a "/" right before the end of the tag counts.
    closes_itself = take(rest_.find_first_not_of(" \t\n\f\r/")).ends_with('/');
    if (rest_.empty() || rest_.starts_with('>')) break;
    read_attribute(tag);
  }
  take(1);
  if (kind == HtmlToken::Kind::StartTag && !closes_itself &&
      is_one_of(tag.text, {"script", "style", "template", "title"})) {
    skip_to_end_tag(tag.text);
  }
  return tag;
}

void HtmlTokenizer::read_attribute(HtmlToken& tag) {
  const std::string_view name = take(rest_.find_first_of(" \t\n\f\r/>=", 1));
  take(rest_.find_first_not_of(SPACE));
  if (!rest_.starts_with('=')) return;
  take(rest_.find_first_not_of(SPACE, 1));
  if (rest_.starts_with('"') || rest_.starts_with('\'')) {
    const std::string_view quote = take(1);
    tag.attributes.emplace_back(name, take(rest_.find(quote)));
    take(1);
  } else {
    // Unlike in a name, a "/" does not end the value, so an unquoted "/a/b" stays whole.
    tag.attributes.emplace_back(name, take(rest_.find_first_of(" \t\n\f\r>")));
  }
}

}  // namespace zelvane::tools
