#include "base/secrets.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"

namespace zelvane::inline base {
namespace {

constexpr std::string_view MASK = "REDACTED";
constexpr std::string_view PEM_BEGIN = "-----BEGIN ";
constexpr auto MARKERS = std::to_array<std::string_view>(
    {"sk-", "AKIA", "AIza", PEM_BEGIN, "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY",
     "DEEPSEEK_API_KEY", "api_key", "token="});
constexpr std::size_t BYTES_BEFORE = 8;
constexpr std::size_t BYTES_AFTER = 64;

// A stretch of the text to hide, as offsets.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};
using Spans = std::vector<Span>;

// What may begin at a pair of bytes. A scrub looks each pair of the text up once, and compares text
// only where something may begin, which keeps a line that holds no secret at a few cycles a byte:
// single letters that begin a marker are common in prose, pairs much less so.
enum Begins : std::uint8_t {
  MARKER = 1 << 0,
  SHAPE = 1 << 1,
  ADDRESS = 1 << 2,
  QUERY = 1 << 3,
  REMEMBERED = 1 << 4,
  CUT = 1 << 5,
};

class PairTable {
 public:
  constexpr void add(char first, char second, std::uint8_t begins) {
    entries_[index(first, second)] |= begins;
  }
  constexpr void add_start_of(std::string_view text, std::uint8_t begins) {
    add(text[0], text[1], begins);
  }
  constexpr const std::uint8_t* entries() const { return entries_.data(); }
  constexpr std::uint8_t at(std::string_view text, std::size_t position) const {
    return position + 1 < text.size() ? entries_[index(text[position], text[position + 1])] : 0;
  }

 private:
  // The second byte high, so that a little-endian load of the two is the index.
  static constexpr std::size_t index(char first, char second) {
    return static_cast<std::size_t>(static_cast<unsigned char>(second)) << 8 |
           static_cast<unsigned char>(first);
  }
  std::array<std::uint8_t, 1 << 16> entries_{};
};

// A place where something may begin.
struct Hit {
  std::size_t at;
  std::uint8_t begins;
};
using Hits = std::vector<Hit>;

Hits find_hits(std::string_view text, const PairTable& table) {
  Hits hits;
  const std::size_t pairs = text.size() < 2 ? 0 : text.size() - 1;
  std::size_t at = 0;
  const auto add_until = [&](std::size_t end) {
    for (; at < end; ++at) {
      if (const std::uint8_t begins = table.at(text, at)) hits.push_back({at, begins});
    }
  };
  if constexpr (std::endian::native == std::endian::little) {
    // Nearly every stretch of a text holds nothing: eight pairs are read from one load and looked
    // up before any branch. Loaded so, a pair's first byte is the low one of its sixteen bits.
    constexpr std::size_t STRIDE = 8;
    const std::uint8_t* entries = table.entries();
    while (at + STRIDE < pairs) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + at, sizeof word);
      const auto next = static_cast<std::uint64_t>(static_cast<unsigned char>(text[at + STRIDE]));
      std::uint8_t any = entries[word >> 56 | next << 8];
      for (std::size_t pair = 0; pair < STRIDE - 1; ++pair) {
        any |= entries[(word >> (8 * pair)) & 0xFFFF];
      }
      if (any == 0) {
        at += STRIDE;
      } else {
        add_until(at + STRIDE);
      }
    }
  }
  add_until(pairs);
  return hits;
}

constexpr PairTable MARKER_TABLE = [] {
  PairTable table;
  for (const std::string_view marker : MARKERS) table.add_start_of(marker, MARKER);
  return table;
}();

// Whether `needle` is in `text` at `at`; its first byte is compared before anything is called.
bool is_at(std::string_view text, std::size_t at, std::string_view needle) {
  return text.size() - at >= needle.size() && text[at] == needle.front() &&
         (needle.size() < 2 || text[at + 1] == needle[1]) &&
         text.compare(at, needle.size(), needle) == 0;
}

bool is_key_character(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }
bool is_one_of_characters(char c, std::string_view set) {
  return set.find(c) != std::string_view::npos;
}
bool is_token_character(char c) { return is_ascii_alnum(c) || is_one_of_characters(c, "_-."); }
bool is_base64url(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }
bool is_upper_or_digit(char c) { return is_ascii_digit(c) || (c >= 'A' && c <= 'Z'); }
bool is_alnum_or_dash(char c) { return is_ascii_alnum(c) || c == '-'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool is_credential_character(char c) {
  return is_ascii_alnum(c) || is_one_of_characters(c, "-._~+/=");
}

// Whether a word may begin at `at`. JSON text spells a line break as `\n`, and a token at the start
// of a line must still be found there, so an escape counts as a gap between words. So does an
// escaped escape, as text inside a JSON string is JSON text itself as often as not.
bool starts_word(std::string_view text, std::size_t at) {
  if (at == 0 || !is_token_character(text[at - 1])) return true;
  if (at >= 2 && text[at - 2] == '\\' && is_one_of_characters(text[at - 1], "nrtbf")) return true;
  return at >= 6 && text[at - 6] == '\\' && text[at - 5] == 'u' &&
         std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at - 4),
                     text.begin() + static_cast<std::ptrdiff_t>(at), is_hex_digit);
}

// Markers: what surrounds them goes, as the secret may reach beyond them in either direction.

constexpr std::string_view PEM_END = "-----END";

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
      if (!is_at(text, at, marker)) continue;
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
                             [&](std::string_view marker) { return is_at(text, at, marker); });
}

void add_marked_stretches(std::string_view text, const Hits& hits, Spans& spans) {
  std::size_t from = 0;
  for (const Hit& hit : hits) {
    if ((hit.begins & MARKER) == 0 || hit.at < from || !is_marker_at(text, hit.at)) continue;
    const std::size_t begin = floor_char_boundary(text, hit.at - std::min(hit.at, BYTES_BEFORE));
    from = end_of_stretch(text, hit.at);
    spans.push_back({begin, from});
  }
}

// Tokens that are known by their shape. A shape must begin where no word of its characters does,
// which keeps each run of them to one try and the scan linear.

template <typename Accepts>
std::size_t run_length(std::string_view text, std::size_t from, Accepts accepts) {
  std::size_t end = from;
  while (end < text.size() && accepts(text[end])) ++end;
  return end - from;
}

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
    if (!text.starts_with(prefix)) continue;
    const std::size_t rest = run_length(text, prefix.size(), shape.accepts);
    return rest >= shape.shortest ? prefix.size() + rest : 0;
  }
  return 0;
}

std::size_t aws_key_length(std::string_view text) {
  if (!std::ranges::any_of(AWS,
                           [&](std::string_view prefix) { return text.starts_with(prefix); })) {
    return 0;
  }
  const std::size_t rest = run_length(text, 4, is_upper_or_digit);
  return rest == 16 && (text.size() == 20 || !is_ascii_alnum(text[20])) ? 20 : 0;
}

// Three base64url parts, the first of them encoded JSON.
std::size_t web_token_length(std::string_view text) {
  if (!text.starts_with(WEB_TOKEN)) return 0;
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

bool names_secret(std::string_view key) {
  constexpr std::string_view NAMES[] = {"key",      "api_key", "apikey", "token",    "access_token",
                                        "password", "secret",  "sig",    "signature"};
  const std::string lower = to_ascii_lower(key);
  return std::ranges::find(NAMES, lower) != std::end(NAMES);
}

std::size_t address_part_length(std::string_view text, std::size_t from) {
  return run_length(text, from, [](char c) { return !ends_address_part(c); });
}

constexpr std::string_view SLASHES = "://";

// The marks that a cut leaves in a text: three dots, or an ellipsis. A long output cut in the
// middle has a note between its ends, as "... [12 lines truncated] ...".
constexpr std::string_view CUT_MARKS[] = {"...", "\u2026"};
constexpr std::string_view NOTE_OPENING = "... [";
constexpr std::string_view NOTE_CLOSING = "] ...";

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
  if (rest.starts_with(JSON_AMPERSAND)) return at + JSON_AMPERSAND.size();
  if (rest.starts_with(HTML_AMPERSAND)) return at + HTML_AMPERSAND.size();
  return rest.front() == '\\' ? std::string_view::npos : at + 1;
}

// The secret value of the key that the separator at `at` begins, if it has one; where to look for
// the next separator in any case.
std::size_t add_query_secret(std::string_view text, std::size_t at, Spans& spans) {
  const std::size_t key_begin = key_begin_after(text, at);
  if (key_begin == std::string_view::npos) return at + 1;
  const std::size_t key_end = key_begin + run_length(text, key_begin, is_token_character);
  if (key_end >= text.size() || text[key_end] != '=') return key_begin;
  if (!names_secret(text.substr(key_begin, key_end - key_begin))) return key_begin;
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

// The pairs of bytes that may begin a marker, a shape, an address or a query key.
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

// Remembered secrets, longest first, since one may hold another, with the table of all that may
// begin in a text, theirs included. Replaced whole on each change, so that a scrub reads them
// without holding the lock.
struct SecretList {
  std::vector<std::string> texts;
  // The forms in which each is quoted, for what the end of a streamed piece may begin.
  std::vector<std::string> forms;
  // Every run of GRAM bytes of every secret, sorted: what a text's edge must hold for a part of
  // one to stand there.
  std::vector<std::uint64_t> grams;
  PairTable table = SHAPES_TABLE;
};
constexpr std::size_t SHORTEST_REMEMBERED = 8;
// The shortest part of a remembered secret that is hidden where a cut leaves it.
constexpr std::size_t GRAM = 8;

struct RememberedSecrets {
  std::mutex mutex;
  std::shared_ptr<const SecretList> list = std::make_shared<SecretList>();  // Guarded by mutex.
};

// Never destroyed: a log line may still be written while the process exits.
RememberedSecrets& remembered() {
  static auto* secrets = new RememberedSecrets;
  return *secrets;
}

std::shared_ptr<const SecretList> remembered_secrets() {
  RememberedSecrets& secrets = remembered();
  const std::lock_guard lock(secrets.mutex);
  return secrets.list;
}

// Escapes: a remembered secret is matched in a text however many of its characters are escaped,
// and in whichever of these ways: percent-encoding (`%2B`, `%2b`), JSON's (`\u002b`, `\/`, `\"`,
// `\\`) and HTML's numeric references (`&#43;`, `&#x2B;`).

// A character as a text spells it, and the number of bytes it takes there.
struct Spelt {
  char byte = 0;
  std::size_t length = 0;  // None where zero.
};

int hex_digit_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return is_hex_digit(c) ? (c | 0x20) - 'a' + 10 : -1;
}

// The value of the `count` hexadecimal digits at `at`; -1 where they are not all there.
int hex_value(std::string_view text, std::size_t at, std::size_t count) {
  if (text.size() - std::min(text.size(), at) < count) return -1;
  int value = 0;
  for (std::size_t index = at; index < at + count; ++index) {
    const int digit = hex_digit_value(text[index]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// `&#43;` or `&#x2B;` at `at`, of a character of ASCII.
Spelt html_reference_at(std::string_view text, std::size_t at) {
  constexpr std::size_t LONGEST = 10;  // "&#x00002B;"
  if (!is_at(text, at, "&#")) return {};
  const std::size_t close = text.substr(at, LONGEST).find(';');
  if (close == std::string_view::npos) return {};
  std::string_view digits = text.substr(at + 2, close - 2);
  const bool hex = !digits.empty() && (digits.front() | 0x20) == 'x';
  if (hex) digits.remove_prefix(1);
  if (digits.empty()) return {};
  int value = 0;
  for (const char c : digits) {
    const int digit = hex ? hex_digit_value(c) : (is_ascii_digit(c) ? c - '0' : -1);
    if (digit < 0) return {};
    value = value * (hex ? 16 : 10) + digit;
  }
  return value < 0x80 ? Spelt{static_cast<char>(value), close + 1} : Spelt{};
}

// The number of backslashes that begin at `at`, or end at `end`. JSON text inside JSON text, as a
// tool's result quotes a command's output, doubles each escape's backslash, and so on.
std::size_t backslashes_from(std::string_view text, std::size_t at) {
  return run_length(text, at, [](char c) { return c == '\\'; });
}

std::size_t backslashes_until(std::string_view text, std::size_t end) {
  std::size_t count = 0;
  while (count < end && text[end - 1 - count] == '\\') ++count;
  return count;
}

// A JSON escape whose backslashes run from `at` for `count` bytes: `\u002b`, `\/`, `\"` or `\\`.
Spelt json_escape_after(std::string_view text, std::size_t at, std::size_t count) {
  const std::size_t next = at + count;
  if (next < text.size() && (text[next] == '/' || text[next] == '"')) {
    return {text[next], count + 1};
  }
  if (const int value = next < text.size() && text[next] == 'u' ? hex_value(text, next + 1, 4) : -1;
      value >= 0 && value < 0x80) {
    return {static_cast<char>(value), count + 5};
  }
  return count >= 2 ? Spelt{'\\', 2} : Spelt{};
}

// The escaped character that begins at `at`, if one does.
Spelt escape_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return {};
  switch (text[at]) {
    case '%':
      if (const int value = hex_value(text, at + 1, 2); value >= 0) {
        return {static_cast<char>(value), 3};
      }
      return {};
    case '\\':
      return json_escape_after(text, at, backslashes_from(text, at));
    case '&':
      return html_reference_at(text, at);
    default:
      return {};
  }
}

// The escaped character that ends at `end`, if one does.
Spelt escape_before(std::string_view text, std::size_t end) {
  if (end == 0) return {};
  const char last = text[end - 1];
  if (last == ';') {
    constexpr std::size_t LONGEST = 10;
    const std::size_t from = end - std::min(end, LONGEST);
    const std::size_t ampersand = text.substr(from, end - from).rfind("&#");
    if (ampersand == std::string_view::npos) return {};
    const Spelt spelt = html_reference_at(text, from + ampersand);
    return from + ampersand + spelt.length == end ? spelt : Spelt{};
  }
  if (end >= 3 && text[end - 3] == '%') {
    if (const Spelt spelt = escape_at(text, end - 3); spelt.length == 3) return spelt;
  }
  if (end >= 6 && text[end - 5] == 'u') {
    const std::size_t count = backslashes_until(text, end - 5);
    if (const Spelt spelt = count > 0 ? json_escape_after(text, end - 5 - count, count) : Spelt{};
        spelt.length == count + 5) {
      return spelt;
    }
  }
  if (last == '/' || last == '"') {
    const std::size_t count = backslashes_until(text, end - 1);
    return count > 0 ? Spelt{last, count + 1} : Spelt{};
  }
  return last == '\\' && end >= 2 && text[end - 2] == '\\' ? Spelt{'\\', 2} : Spelt{};
}

// The character at `at`, escaped or as it is.
Spelt spelt_at(std::string_view text, std::size_t at) {
  if (const Spelt escaped = escape_at(text, at); escaped.length > 0) return escaped;
  return at < text.size() ? Spelt{text[at], 1} : Spelt{};
}

// How far `wanted` is spelt in `text` from `at` on: where its match ends there, and how many of its
// characters it matched. An escape is taken for what it spells only where that is the character
// wanted, so that a secret that holds a `%` or a `\` is found as it is written too.
struct Match {
  std::size_t end;
  std::size_t matched;
};

Match spelt_from(std::string_view text, std::size_t at, std::string_view wanted) {
  std::size_t matched = 0;
  for (; matched < wanted.size() && at < text.size(); ++matched) {
    const char c = wanted[matched];
    if (const Spelt escaped = escape_at(text, at); escaped.length > 0 && escaped.byte == c) {
      at += escaped.length;
    } else if (text[at] == c) {
      ++at;
    } else {
      break;
    }
  }
  return {at, matched};
}

// The same backwards: `wanted` spelt in `text` so that it ends at `end`; `end` is then where the
// match begins.
Match spelt_until(std::string_view text, std::size_t end, std::string_view wanted) {
  std::size_t matched = 0;
  for (; matched < wanted.size() && end > 0; ++matched) {
    const char c = wanted[wanted.size() - 1 - matched];
    if (const Spelt escaped = escape_before(text, end); escaped.length > 0 && escaped.byte == c) {
      end -= escaped.length;
    } else if (text[end - 1] == c) {
      --end;
    } else {
      break;
    }
  }
  return {end, matched};
}

std::uint64_t gram_of(std::string_view bytes) {
  std::uint64_t gram = 0;
  std::memcpy(&gram, bytes.data(), GRAM);
  return gram;
}

bool is_gram(const SecretList& secrets, std::string_view bytes) {
  return bytes.size() == GRAM && std::ranges::binary_search(secrets.grams, gram_of(bytes));
}

// The GRAM characters that the text spells from `at` on, or before `end`; fewer where it ends.
// Whether a stretch holds what may begin or end an escape; one without any is spelt as it is.
bool holds_escape(std::string_view bytes) {
  return std::ranges::any_of(bytes, [](char c) { return c == '%' || c == '\\' || c == ';'; });
}

std::string characters_from(std::string_view text, std::size_t at) {
  if (const std::string_view plain = text.substr(at, GRAM); !holds_escape(plain)) {
    return std::string(plain);
  }
  std::string characters;
  while (characters.size() < GRAM && at < text.size()) {
    const Spelt spelt = spelt_at(text, at);
    characters += spelt.byte;
    at += spelt.length;
  }
  return characters;
}

std::string characters_until(std::string_view text, std::size_t end) {
  // An escape may begin before the last GRAM bytes, and end among them.
  constexpr std::size_t LONGEST_ESCAPE = 10;
  const std::size_t begin = end - std::min(end, GRAM);
  const std::size_t looked = end - std::min(end, GRAM + LONGEST_ESCAPE);
  if (!holds_escape(text.substr(looked, end - looked))) {
    return std::string(text.substr(begin, end - begin));
  }
  std::string characters;
  while (characters.size() < GRAM && end > 0) {
    const Spelt escaped = escape_before(text, end);
    characters += escaped.length > 0 ? escaped.byte : text[end - 1];
    end -= std::max<std::size_t>(escaped.length, 1);
  }
  std::ranges::reverse(characters);
  return characters;
}

void add_remembered(std::string_view text, const Hits& hits, const SecretList& secrets,
                    Spans& spans) {
  for (const Hit& hit : hits) {
    if ((hit.begins & REMEMBERED) == 0) continue;
    // The longest found here holds any shorter one that is found here too.
    for (const std::string& secret : secrets.texts) {
      if (const Match match = spelt_from(text, hit.at, secret); match.matched == secret.size()) {
        spans.push_back({hit.at, match.end});
        break;
      }
    }
  }
}

// Calls `found(secret, at)` for each place `at` where `gram`, the characters beside a cut, stands
// in a remembered secret.
template <class Found>
void for_each_place_of(const SecretList& secrets, std::string_view gram, Found found) {
  if (!is_gram(secrets, gram)) return;
  for (const std::string_view secret : secrets.texts) {
    for (std::size_t at = secret.find(gram); at != std::string_view::npos;
         at = secret.find(gram, at + 1)) {
      found(secret, at);
    }
  }
}

// Where a cut leaves a part of a remembered secret: the start of one that runs up to `end`, as the
// head of a text cut there shows it.
void add_start_before(std::string_view text, std::size_t end, const SecretList& secrets,
                      Spans& spans) {
  const auto hide_start = [&](std::string_view secret, std::size_t at) {
    const Match match = spelt_until(text, end, secret.substr(0, at + GRAM));
    if (match.matched == at + GRAM || match.end == 0) spans.push_back({match.end, end});
  };
  for_each_place_of(secrets, characters_until(text, end), hide_start);
}

// The end of one that runs from `begin` on, as the tail of a text cut there shows it.
void add_end_after(std::string_view text, std::size_t begin, const SecretList& secrets,
                   Spans& spans) {
  const auto hide_end = [&](std::string_view secret, std::size_t at) {
    const std::string_view rest = secret.substr(at);
    const Match match = spelt_from(text, begin, rest);
    if (match.matched == rest.size() || match.end == text.size()) {
      spans.push_back({begin, match.end});
    }
  };
  for_each_place_of(secrets, characters_from(text, begin), hide_end);
}

// White space, as it is or as JSON text spells it, which may stand between a cut and its mark.
std::size_t skip_space_forward(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    if (is_one_of_characters(text[at], " \t\r\n")) {
      ++at;
    } else if (text[at] == '\\' && at + 1 < text.size() &&
               is_one_of_characters(text[at + 1], "nrt")) {
      at += 2;
    } else {
      break;
    }
  }
  return at;
}

std::size_t skip_space_back(std::string_view text, std::size_t end) {
  while (end > 0) {
    if (end >= 2 && text[end - 2] == '\\' && is_one_of_characters(text[end - 1], "nrt")) {
      end -= 2;
    } else if (is_one_of_characters(text[end - 1], " \t\r\n")) {
      --end;
    } else {
      break;
    }
  }
  return end;
}

// A word of a made look (see `credential_length`) that ends at `end`, as the head of a token cut
// there leaves it: no longer of its shape, but not yet hidden.
void add_made_word_before(std::string_view text, std::size_t end, Spans& spans) {
  std::size_t begin = end;
  while (begin > 0 && is_credential_character(text[begin - 1])) --begin;
  if (begin < end && credential_length(text.substr(begin, end - begin)) == end - begin) {
    spans.push_back({begin, end});
  }
}

void add_made_word_after(std::string_view text, std::size_t begin, Spans& spans) {
  if (const std::size_t length = credential_length(text.substr(begin)); length > 0) {
    spans.push_back({begin, begin + length});
  }
}

// A text's two ends, and each side of every mark of a cut, may be where a secret was cut in two.
// What is left there of a remembered one is hidden, though it no longer holds the whole; so is a
// word of a made look on either side of a note of a cut, which may be what the cut left of a token
// of a known shape.
void add_cut_parts(std::string_view text, const Hits& hits, const SecretList& secrets,
                   Spans& spans) {
  const bool remembers = !secrets.grams.empty();
  if (remembers) {
    add_end_after(text, skip_space_forward(text, 0), secrets, spans);
    add_start_before(text, skip_space_back(text, text.size()), secrets, spans);
  }
  for (const Hit& hit : hits) {
    if ((hit.begins & CUT) == 0) continue;
    if (is_at(text, hit.at, NOTE_OPENING)) {
      add_made_word_before(text, skip_space_back(text, hit.at), spans);
    }
    if (is_at(text, hit.at, NOTE_CLOSING)) {
      add_made_word_after(text, skip_space_forward(text, hit.at + NOTE_CLOSING.size()), spans);
    }
    if (!remembers) continue;
    for (const std::string_view mark : CUT_MARKS) {
      if (!is_at(text, hit.at, mark)) continue;
      add_start_before(text, skip_space_back(text, hit.at), secrets, spans);
      add_end_after(text, skip_space_forward(text, hit.at + mark.size()), secrets, spans);
    }
  }
}

Spans secret_spans(std::string_view text, const SecretList& secrets) {
  const Hits hits = find_hits(text, secrets.table);
  Spans spans;
  add_cut_parts(text, hits, secrets, spans);
  if (hits.empty()) return spans;
  add_marked_stretches(text, hits, spans);
  add_shaped_tokens(text, hits, spans);
  add_user_information(text, hits, spans);
  add_query_secrets(text, hits, spans);
  add_remembered(text, hits, secrets, spans);
  return spans;
}

// `text` from `from` on, with each stretch of `spans` that reaches there replaced by the mask.
// Stretches that overlap or touch become one.
std::string masked(std::string_view text, Spans spans, std::size_t from = 0) {
  std::ranges::sort(spans, {}, &Span::begin);
  std::string out;
  std::size_t copied = from;
  for (auto span = spans.begin(); span != spans.end();) {
    std::size_t end = span->end;
    const std::size_t begin = span->begin;
    for (++span; span != spans.end() && span->begin <= end; ++span) end = std::max(end, span->end);
    if (end <= copied) continue;
    const std::size_t start = std::max(begin, copied);
    out.append(text.substr(copied, start - copied)).append(MASK);
    copied = end;
  }
  return out.append(text.substr(std::min(copied, text.size())));
}

// Streams: what the end of a piece may be the start of.

// Whether `word` is, or may grow into, a token of a known shape.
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

// Where the unfinished secret at the end of `text` may begin; npos when nothing there may be one.
std::size_t start_of_unfinished(std::string_view text, const SecretList& secrets) {
  std::size_t word = text.size();
  while (word > 0 && is_credential_character(text[word - 1])) --word;
  for (std::size_t at = word; at < text.size(); ++at) {
    if (starts_word(text, at) && may_be_token_start(text.substr(at))) return at;
  }
  // A credential after its scheme has no shape to wait for.
  for (const std::size_t scheme : {7, 6}) {
    if (word < text.size() && word >= scheme &&
        scheme_length(text.substr(word - scheme)) == scheme && starts_word(text, word - scheme)) {
      return word;
    }
  }
  // User information has no shape either, and may follow an address that the text ends in.
  if (const std::size_t slashes = text.rfind("://"); slashes != std::string_view::npos) {
    const std::size_t begin = slashes + 3;
    if (begin < text.size() && address_part_length(text, begin) == text.size() - begin) {
      return begin;
    }
  }
  std::size_t start = std::string_view::npos;
  for (const std::string_view secret : secrets.forms) {
    const std::size_t first = text.size() - std::min(text.size(), secret.size() - 1);
    for (std::size_t at = first; at < start && at + SHORTEST_REMEMBERED / 2 <= text.size(); ++at) {
      if (secret.starts_with(text.substr(at))) start = at;
    }
  }
  return start;
}

// Whether the text ends inside a block of a private key.
bool ends_in_pem_block(std::string_view text) {
  const std::size_t begin = text.rfind(PEM_BEGIN);
  return begin != std::string_view::npos && !pem_block_close(text, begin + PEM_BEGIN.size());
}

}  // namespace

std::vector<std::string> quoted_forms(std::string_view secret) {
  constexpr std::string_view UNRESERVED = "-._~";
  std::string upper;
  std::string lower;
  std::string json;
  std::string json_slashes;
  for (const char c : secret) {
    if (is_ascii_alnum(c) || UNRESERVED.find(c) != std::string_view::npos) {
      upper += c;
      lower += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      upper += fmt::format("%{:02X}", byte);
      lower += fmt::format("%{:02x}", byte);
    }
    const bool escaped = c == '"' || c == '\\';
    json.append(escaped ? "\\" : "").push_back(c);
    json_slashes.append(escaped || c == '/' ? "\\" : "").push_back(c);
  }
  std::vector<std::string> forms{std::string(secret), upper, lower, json, json_slashes};
  std::ranges::sort(forms);
  forms.erase(std::ranges::unique(forms).begin(), forms.end());
  return forms;
}

std::string scrub_secrets(std::string_view text) {
  const auto secrets = remembered_secrets();
  return masked(text, secret_spans(text, *secrets));
}

// A secret is known from this much of it, from its start.
constexpr std::size_t ROOM_FOR_A_SECRET = 64 << 10;

std::string scrubbed_head(std::string_view text, std::size_t count) {
  // Nearly every head is settled by a little more than itself: only what the end of that much may
  // cut, as a stream's scrubber would hold it back, asks for the room that any secret needs.
  constexpr std::size_t ROOM_AT_FIRST = 256;
  const auto secrets = remembered_secrets();
  // Bytes, which are quicker to count than characters; where they hold too few characters, as
  // other scripts or masks may leave them, the head is taken from the room below.
  const std::string_view head = first_bytes(text, count + ROOM_AT_FIRST);
  Spans spans = secret_spans(head, *secrets);
  const bool whole = head.size() == text.size();
  const bool settled =
      whole ||
      (std::ranges::none_of(spans, [&](const Span& span) { return span.end >= head.size(); }) &&
       start_of_unfinished(head, *secrets) == std::string_view::npos);
  if (settled) {
    std::string scrubbed = masked(head, std::move(spans));
    if (whole || count_chars(scrubbed) >= count) return std::string(first_chars(scrubbed, count));
  }
  const std::string_view window = first_chars(text, count + ROOM_FOR_A_SECRET);
  std::string scrubbed = scrub_secrets(window);
  // Masks may leave the window shorter than the head, which would end where the window cut.
  if (window.size() < text.size() && count_chars(scrubbed) <= count) {
    scrubbed = scrub_secrets(text);
  }
  return std::string(first_chars(scrubbed, count));
}

std::string scrubbed_tail(std::string_view text, std::size_t count) {
  // The spans of the whole text, which a test of each pair of bytes finds at a few cycles a byte:
  // a stretch to hide may begin anywhere before the tail, and run into it. Only the tail is then
  // masked, from ever earlier in the text while masks leave it shorter than what is kept.
  const auto secrets = remembered_secrets();
  const Spans spans = secret_spans(text, *secrets);
  const auto start = [](std::string_view of, std::size_t kept) {
    return ceil_char_boundary(of, of.size() - std::min(of.size(), kept));
  };
  if (spans.empty()) return std::string(text.substr(start(text, count)));
  for (std::size_t kept = count;; kept *= 2) {
    const std::size_t from = start(text, kept);
    std::string tail = masked(text, spans, from);
    if (tail.size() >= count || from == 0) return tail.substr(start(tail, count));
  }
}

// The pairs of bytes that may begin `secret` in a text, its first characters escaped or not.
void add_starts_of(std::string_view secret, PairTable& table) {
  const char first = secret[0];
  for (const char second : {secret[1], '%', '\\', '&'}) table.add(first, second, REMEMBERED);
  constexpr std::string_view HEX = "0123456789abcdef";
  const char high = HEX[static_cast<unsigned char>(first) >> 4];
  table.add('%', high, REMEMBERED);
  table.add('%', static_cast<char>(std::toupper(static_cast<unsigned char>(high))), REMEMBERED);
  for (const char second : {'u', '/', '"', '\\'}) table.add('\\', second, REMEMBERED);
  table.add('&', '#', REMEMBERED);
}

void remember_secret(std::string_view value) {
  value = trim(value);
  if (value.size() < SHORTEST_REMEMBERED) return;
  RememberedSecrets& secrets = remembered();
  const std::lock_guard lock(secrets.mutex);
  if (std::ranges::find(secrets.list->texts, value) != secrets.list->texts.end()) return;
  auto list = std::make_shared<SecretList>(*secrets.list);
  list->texts.emplace_back(value);
  std::ranges::stable_sort(list->texts, std::greater(), &std::string::size);
  add_starts_of(value, list->table);
  for (std::size_t at = 0; at + GRAM <= value.size(); ++at) {
    list->grams.push_back(gram_of(value.substr(at)));
  }
  std::ranges::sort(list->grams);
  list->grams.erase(std::ranges::unique(list->grams).begin(), list->grams.end());
  for (std::string& form : quoted_forms(value)) {
    if (std::ranges::find(list->forms, form) == list->forms.end()) {
      list->forms.push_back(std::move(form));
    }
  }
  std::ranges::stable_sort(list->forms, std::greater(), &std::string::size);
  secrets.list = std::move(list);
}

std::string StreamScrubber::next(std::string_view piece) {
  // Enough of the pieces before to find any secret that reaches into this one by its start.
  constexpr std::size_t KEPT_IN_VIEW = 4096;
  const auto secrets = remembered_secrets();
  const std::string view = seen_ + std::string(piece);
  const std::size_t from = seen_.size();

  Spans spans = secret_spans(view, *secrets);
  if (in_secret_) spans.push_back({from, from + run_length(view, from, is_credential_character)});
  // A block may be longer than the view, and its start gone from it: it is hidden to its end.
  bool block_open = false;
  if (in_block_) {
    const auto close = pem_block_close(view, from - std::min(from, PEM_END.size()));
    spans.push_back({from, close.value_or(view.size())});
    block_open = !close;
  }
  const std::size_t unfinished = start_of_unfinished(view, *secrets);
  if (unfinished != std::string_view::npos) spans.push_back({unfinished, view.size()});
  in_secret_ =
      std::ranges::any_of(spans, [&](const Span& span) { return span.end >= view.size(); });
  in_block_ = block_open || ends_in_pem_block(view);

  const std::size_t longest = secrets->forms.empty() ? 0 : secrets->forms.front().size();
  const std::size_t kept = std::max(KEPT_IN_VIEW, longest);
  seen_ = view.substr(floor_char_boundary(view, view.size() - std::min(kept, view.size())));
  return masked(view, std::move(spans), from);
}

}  // namespace zelvane::inline base
