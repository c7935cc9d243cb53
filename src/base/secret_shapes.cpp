// The shapes that look like secrets, and the names that say a value is one: markers, with what
// surrounds them (a key's variable, "sk-", a private key's block); tokens that are known by their
// prefix and length; the user information of an address; and the value of a query key whose name
// says it is secret. Only the text itself decides here; nothing is remembered.
#include <bit>
#include <span>

#include "base/secret_spans.h"
#include "base/secrets.h"
#include "base/utf8.h"

namespace zelvane::inline base {
namespace scrub {
namespace {

constexpr auto MARKERS = std::to_array<std::string_view>(
    {"sk-", "AKIA", "AIza", PEM_BEGIN, "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY",
     "DEEPSEEK_API_KEY", "api_key", "token="});
// The markers that name a value rather than begin one. They mark a secret only where a value is
// given to them, so that a sentence that names the setting, as an error does, keeps its words.
constexpr auto NAME_MARKERS = std::to_array<std::string_view>(
    {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY", "DEEPSEEK_API_KEY", "api_key"});
// The markers that begin a value. A value begins a word, so that a word that only holds one
// ("ask-", "task-runner") keeps its letters.
constexpr auto VALUE_MARKERS = std::to_array<std::string_view>({"sk-", "AKIA", "AIza", PEM_BEGIN});
constexpr std::size_t BYTES_BEFORE = 8;
constexpr std::size_t BYTES_AFTER = 64;

constexpr PairTable MARKER_TABLE = [] {
  PairTable table;
  for (const std::string_view marker : MARKERS) table.add_start_of(marker, MARKER);
  return table;
}();

bool is_key_character(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }
bool is_base64url(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }
bool is_upper_or_digit(char c) { return is_ascii_digit(c) || (c >= 'A' && c <= 'Z'); }
bool is_alnum_or_dash(char c) { return is_ascii_alnum(c) || c == '-'; }

// Markers: what surrounds them goes, as the secret may reach beyond them in either direction.

// Whether `=` or `:` follows `at`, past the quotes, brackets, escapes and blanks of a name as code,
// a configuration, a log or a web page writes it (`["NAME"] =`, `\"name\": `, `&quot;name&quot;:`,
// `NAME%3D`).
bool is_signed_after(std::string_view text, std::size_t at) {
  constexpr std::string_view BETWEEN = "\"'\\] \t\r\n";
  constexpr std::string_view HTML_QUOTE = "&quot;";
  while (at < text.size()) {
    const Spelt escaped = escape_at(text, at);
    const char c = escaped.length > 0 ? escaped.byte : text[at];
    if (c == '=' || c == ':') return true;
    if (is_at(text, at, HTML_QUOTE)) {
      at += HTML_QUOTE.size();
    } else if (c == '\\' && at + 1 < text.size() && is_one_of_characters(text[at + 1], "nrt")) {
      at += 2;  // A line break or a tab as JSON text writes it.
    } else if (is_one_of_characters(c, BETWEEN)) {
      at += std::max<std::size_t>(escaped.length, 1);
    } else {
      return false;
    }
  }
  return false;
}

// Whether a value is given to a name that ends at `at`: a sign follows (`is_signed_after`); or,
// past blanks, a word that no sentence holds, of a key's characters with a digit among them or
// longer than words, as a command line or a shell's `set` gives a value after a name.
bool is_assigned_after(std::string_view text, std::size_t at) {
  if (is_signed_after(text, at)) return true;
  std::size_t next = at;
  while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) ++next;
  if (next == at) return false;
  constexpr std::size_t LONGEST_WORD = 20;
  const auto is_value_character = [](char c) {
    return is_key_character(c) || std::string_view("+/=.~").find(c) != std::string_view::npos;
  };
  std::size_t end = next;
  bool has_digit = false;
  for (; end < text.size() && is_value_character(text[end]); ++end) {
    has_digit = has_digit || is_ascii_digit(text[end]);
  }
  const bool ends_word =
      end == text.size() ||
      std::string_view(" \t\r\n,;)]}\"'").find(text[end]) != std::string_view::npos;
  return end > next && ends_word && (has_digit || end - next > LONGEST_WORD);
}

bool marks_at(std::string_view text, std::size_t at, std::string_view marker) {
  if (!is_at(text, at, marker)) return false;
  if (std::ranges::find(VALUE_MARKERS, marker) != VALUE_MARKERS.end()) {
    return starts_word(text, at);
  }
  return std::ranges::find(NAME_MARKERS, marker) == NAME_MARKERS.end() ||
         is_assigned_after(text, at + marker.size());
}

std::size_t end_of_pem_block(std::string_view text, std::size_t from) {
  return pem_block_close(text, from).value_or(text.size());
}

std::size_t end_of_secret(std::string_view text, std::string_view marker, std::size_t marker_end) {
  std::size_t end = ceil_char_boundary(text, marker_end + BYTES_AFTER);
  while (end < text.size() && is_key_character(text[end - 1]) && is_key_character(text[end])) ++end;
  return marker == PEM_BEGIN ? std::max(end, end_of_pem_block(text, marker_end)) : end;
}

// The end of the stretch that starts with the marker at `at`. A secret whose own marker lies in
// the stretch may reach beyond it, and would be unrecognisable afterwards, so it is taken too.
std::size_t end_of_stretch(std::string_view text, std::size_t at) {
  std::size_t end = at + 1;
  std::size_t pem_end = 0;
  for (; at < end; ++at) {
    if (MARKER_TABLE.at(text, at) == 0) continue;
    for (const std::string_view marker : MARKERS) {
      if (!marks_at(text, at, marker)) continue;
      // Work that could not move the end is skipped, which keeps the whole scan linear.
      const std::size_t marker_end = at + marker.size();
      if (marker == PEM_BEGIN ? marker_end <= pem_end : marker_end + BYTES_AFTER < end) continue;
      end = std::max(end, end_of_secret(text, marker, marker_end));
      if (marker == PEM_BEGIN) pem_end = end_of_pem_block(text, marker_end);
    }
  }
  return end;
}

bool is_marker_at(std::string_view text, std::size_t at) {
  return std::ranges::any_of(MARKERS,
                             [&](std::string_view marker) { return marks_at(text, at, marker); });
}

// Whether `at` lies inside one of `spans`, which are in order; `next` is where to look from.
bool is_inside(const Spans& spans, std::size_t at, std::size_t& next) {
  while (next < spans.size() && spans[next].end <= at) ++next;
  return next < spans.size() && spans[next].begin <= at;
}

void add_marked_stretches(std::string_view text, const Hits& hits, const Spans& remembered,
                          Spans& spans) {
  std::size_t from = 0;
  std::size_t next_remembered = 0;
  for (const Hit& hit : hits) {
    if ((hit.begins & MARKER) == 0 || hit.at < from || !is_marker_at(text, hit.at)) continue;
    if (is_inside(remembered, hit.at, next_remembered)) continue;
    const std::size_t begin = floor_char_boundary(text, hit.at - std::min(hit.at, BYTES_BEFORE));
    from = end_of_stretch(text, hit.at);
    spans.push_back({begin, from});
  }
}

// Tokens that are known by their shape. A shape must begin where no word of its characters does,
// which keeps each run of them to one try and the scan linear.

// A kind of token: one of its prefixes, then at least `shortest` of the characters it accepts.
struct Shape {
  std::span<const std::string_view> prefixes;
  std::size_t shortest;
  bool (*accepts)(char);
};

constexpr std::string_view GITHUB[] = {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"};
constexpr std::string_view GITHUB_PAT[] = {"github_pat_"};
constexpr std::string_view GITLAB[] = {"glpat-"};
constexpr std::string_view SLACK[] = {"xoxb-", "xoxp-", "xoxa-", "xoxr-", "xoxs-"};
constexpr std::string_view GOOGLE[] = {"AIza"};
constexpr Shape SHAPES[] = {
    {GITHUB, 20, is_ascii_alnum},  {GITHUB_PAT, 20, is_base64url}, {GITLAB, 20, is_base64url},
    {SLACK, 10, is_alnum_or_dash}, {GOOGLE, 35, is_base64url},
};
// Shapes that a function of their own reads.
constexpr std::string_view AWS[] = {"AKIA", "ASIA"};
constexpr std::string_view WEB_TOKEN = "eyJ";
constexpr std::string_view SCHEMES[] = {"Bearer ", "Basic "};

std::size_t prefixed_length(std::string_view text, const Shape& shape) {
  for (const std::string_view prefix : shape.prefixes) {
    if (!is_at(text, 0, prefix)) continue;
    const std::size_t rest = run_length(text, prefix.size(), shape.accepts);
    return rest >= shape.shortest ? prefix.size() + rest : 0;
  }
  return 0;
}

std::size_t aws_key_length(std::string_view text) {
  if (!std::ranges::any_of(AWS, [&](std::string_view prefix) { return is_at(text, 0, prefix); })) {
    return 0;
  }
  const std::size_t rest = run_length(text, 4, is_upper_or_digit);
  return rest == 16 && (text.size() == 20 || !is_ascii_alnum(text[20])) ? 20 : 0;
}

// Three base64url parts, the first of them encoded JSON.
std::size_t web_token_length(std::string_view text) {
  if (!is_at(text, 0, WEB_TOKEN)) return 0;
  std::size_t end = WEB_TOKEN.size() + run_length(text, WEB_TOKEN.size(), is_base64url);
  for (const std::size_t shortest : {4, 0}) {
    if (end < 10 || end >= text.size() || text[end] != '.') return 0;
    const std::size_t part = run_length(text, end + 1, is_base64url);
    if (part < shortest) return 0;
    end += 1 + part;
  }
  return end;
}

// Google's keys need no shape: their marker takes them with their surroundings.
std::size_t shaped_token_length(std::string_view text) {
  std::size_t length = std::max(aws_key_length(text), web_token_length(text));
  for (const Shape& shape : SHAPES) length = std::max(length, prefixed_length(text, shape));
  return length;
}

void add_shaped_tokens(std::string_view text, const Hits& hits, Spans& spans) {
  std::size_t from = 0;
  for (const Hit& hit : hits) {
    const std::size_t at = hit.at;
    if ((hit.begins & SHAPE) == 0 || at < from || !starts_word(text, at)) continue;
    const std::string_view rest = text.substr(at);
    std::size_t begin = at;
    std::size_t length = shaped_token_length(rest);
    if (const std::size_t scheme = length == 0 ? scheme_length(rest) : 0; scheme > 0) {
      begin += scheme;
      length = credential_length(rest.substr(scheme));
    }
    if (length == 0) continue;
    spans.push_back({begin, begin + length});
    from = begin + length;
  }
}

// Addresses: the user information, and the values of the query keys that name secrets. They are
// searched, not parsed, as a URL in a log line need not be one that a parser accepts.

bool ends_address_part(char c) {
  return static_cast<unsigned char>(c) <= ' ' || is_one_of_characters(c, "/?#@\"'<>\\`");
}
bool ends_query_value(char c) {
  return static_cast<unsigned char>(c) <= ' ' || is_one_of_characters(c, "&#\"'<>\\`");
}

constexpr std::string_view SLASHES = "://";

void add_user_information(std::string_view text, const Hits& hits, Spans& spans) {
  for (const Hit& hit : hits) {
    if ((hit.begins & ADDRESS) == 0 || !is_at(text, hit.at, SLASHES)) continue;
    const std::size_t begin = hit.at + SLASHES.size();
    const std::size_t end = begin + address_part_length(text, begin);
    if (end > begin && end < text.size() && text[end] == '@') spans.push_back({begin, end});
  }
}

// Where a key begins after the separator at `at`: a question mark, an ampersand, or an ampersand
// as JSON text (`\u0026`) or HTML text (`&amp;`) spells it. Npos after another backslash.
std::size_t key_begin_after(std::string_view text, std::size_t at) {
  constexpr std::string_view JSON_AMPERSAND = "\\u0026";
  constexpr std::string_view HTML_AMPERSAND = "&amp;";
  const std::string_view rest = text.substr(at);
  if (is_at(rest, 0, JSON_AMPERSAND)) return at + JSON_AMPERSAND.size();
  if (is_at(rest, 0, HTML_AMPERSAND)) return at + HTML_AMPERSAND.size();
  return rest.front() == '\\' ? std::string_view::npos : at + 1;
}

// The secret value of the key that the separator at `at` begins, if it has one; where to look for
// the next separator in any case.
std::size_t add_query_secret(std::string_view text, std::size_t at, Spans& spans) {
  const std::size_t key_begin = key_begin_after(text, at);
  if (key_begin == std::string_view::npos) return at + 1;
  const std::size_t key_end = key_begin + run_length(text, key_begin, is_token_character);
  if (key_end >= text.size() || text[key_end] != '=') return key_begin;
  if (!is_secret_name(text.substr(key_begin, key_end - key_begin))) return key_begin;
  std::size_t end = key_end + 1;
  while (end < text.size() && !ends_query_value(text[end])) ++end;
  if (end > key_end + 1) spans.push_back({key_end + 1, end});
  return end;
}

void add_query_secrets(std::string_view text, const Hits& hits, Spans& spans) {
  std::size_t from = 0;
  for (const Hit& hit : hits) {
    if ((hit.begins & QUERY) != 0 && hit.at >= from) from = add_query_secret(text, hit.at, spans);
  }
}

// The pairs of bytes that may begin a marker, a shape, an address, a query key or a cut's mark.
constexpr PairTable SHAPES_TABLE = [] {
  PairTable table = MARKER_TABLE;
  for (const Shape& shape : SHAPES) {
    for (const std::string_view prefix : shape.prefixes) table.add_start_of(prefix, SHAPE);
  }
  for (const std::string_view prefix : AWS) table.add_start_of(prefix, SHAPE);
  table.add_start_of(WEB_TOKEN, SHAPE);
  // A scheme in any case.
  for (const std::string_view scheme : SCHEMES) {
    for (const char first : {scheme[0], static_cast<char>(scheme[0] ^ 0x20)}) {
      for (const char second : {scheme[1], static_cast<char>(scheme[1] ^ 0x20)}) {
        table.add(first, second, SHAPE);
      }
    }
  }
  table.add_start_of(SLASHES, ADDRESS);
  for (const std::string_view mark : CUT_MARKS) table.add_start_of(mark, CUT);
  table.add_start_of(NOTE_CLOSING, CUT);
  // A separator begins a key whatever follows it.
  for (const char separator : {'?', '&', '\\'}) {
    for (int next = 0; next < 256; ++next) table.add(separator, static_cast<char>(next), QUERY);
  }
  return table;
}();

}  // namespace

const PairTable& shapes_table() { return SHAPES_TABLE; }

void add_shaped(std::string_view text, const Hits& hits, const Spans& remembered, Spans& spans) {
  add_marked_stretches(text, hits, remembered, spans);
  add_shaped_tokens(text, hits, spans);
  add_user_information(text, hits, spans);
  add_query_secrets(text, hits, spans);
}

// Where the block that runs from `from` on is closed; none while it is still open. The closing
// dashes end the block rather than the line break, which JSON text spells out.
std::optional<std::size_t> pem_block_close(std::string_view text, std::size_t from) {
  constexpr std::string_view DASHES = "-----";
  const std::size_t last_line = find_text(text, PEM_END, from);
  if (last_line == std::string_view::npos) return std::nullopt;
  const std::size_t dashes = find_text(text, DASHES, last_line + PEM_END.size());
  if (dashes == std::string_view::npos) return std::nullopt;
  return dashes + DASHES.size();
}

// The credential of an "Authorization" value after its scheme. Words of prose have no digit, sign
// or inner capital, and stay.
std::size_t credential_length(std::string_view text) {
  const std::size_t length = run_length(text, 0, is_credential_character);
  const std::string_view value = text.substr(0, length);
  const bool looks_made = std::ranges::any_of(value, [](char c) { return !is_ascii_alpha(c); }) ||
                          std::ranges::any_of(value.substr(std::min<std::size_t>(1, length)),
                                              [](char c) { return c >= 'A' && c <= 'Z'; });
  return length >= 8 && looks_made ? length : 0;
}

std::size_t scheme_length(std::string_view text) {
  for (const std::string_view scheme : SCHEMES) {
    if (text.size() >= scheme.size() &&
        equals_ignore_ascii_case(text.substr(0, scheme.size()), scheme)) {
      return scheme.size();
    }
  }
  return 0;
}

std::size_t address_part_length(std::string_view text, std::size_t from) {
  return run_length(text, from, [](char c) { return !ends_address_part(c); });
}

bool may_be_token_start(std::string_view word) {
  constexpr std::size_t SHORTEST_START = 2;
  if (word.size() < SHORTEST_START) return false;
  const auto begins = [&](std::string_view prefix) {
    return prefix.size() > word.size() ? prefix.starts_with(word) : word.starts_with(prefix);
  };
  return begins(WEB_TOKEN) || std::ranges::any_of(AWS, begins) ||
         std::ranges::any_of(SHAPES, [&](const Shape& shape) {
           return std::ranges::any_of(shape.prefixes, begins);
         });
}

}  // namespace scrub

bool is_secret_name(std::string_view name) {
  // "key" alone, as a query or a header names it, and whatever names a token, a secret or a
  // password, or ends in "_key" ("x-api-key", "OPENAI_API_KEY"); counts of tokens go too.
  constexpr std::string_view WHOLE[] = {"key", "sig", "signature"};
  constexpr std::string_view PARTS[] = {"token",  "secret",        "password",
                                        "apikey", "authorization", "cookie"};
  std::string lower = to_ascii_lower(trim(name));
  std::ranges::replace(lower, '-', '_');
  return std::ranges::find(WHOLE, lower) != std::end(WHOLE) || lower.ends_with("_key") ||
         lower.find("api_key") != std::string::npos ||
         std::ranges::any_of(
             PARTS, [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

}  // namespace zelvane::inline base
