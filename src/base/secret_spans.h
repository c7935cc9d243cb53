#pragma once

// What the files of the scrub share: a scrub finds the stretches of a text to hide (`Span`s), then
// masks them. Each kind of stretch has a file of its own: the shapes that look like secrets
// (`secret_shapes.cpp`), the remembered values however they are spelt (`remembered_secrets.cpp`),
// what a cut leaves at a text's edges (`secret_cuts.cpp`), and what the end of a streamed piece
// may begin (`stream_scrubber.cpp`). Not for use outside base/.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace zelvane::inline base::scrub {

inline constexpr std::string_view MASK = "REDACTED";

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
    const std::size_t at = index(first, second);
    entries_[at] |= begins;
    if (begins != 0) any_[at >> 6] |= std::uint64_t{1} << (at & 63);
  }
  constexpr void add_start_of(std::string_view text, std::uint8_t begins) {
    add(text[0], text[1], begins);
  }
  constexpr const std::uint8_t* entries() const { return entries_.data(); }
  // Whether anything may begin at the pair of this index, from a table small enough to stay in
  // the nearest cache: most of a text's pairs are looked up here alone.
  constexpr bool any_at(std::size_t at) const { return (any_[at >> 6] >> (at & 63) & 1) != 0; }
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
  std::array<std::uint64_t, (1 << 16) / 64> any_{};
};

// A place where something may begin.
struct Hit {
  std::size_t at;
  std::uint8_t begins;
};
using Hits = std::vector<Hit>;

Hits find_hits(std::string_view text, const PairTable& table);

// Whether `needle` is in `text` at `at`; its first byte is compared before anything is called.
inline bool is_at(std::string_view text, std::size_t at, std::string_view needle) {
  return text.size() - at >= needle.size() && text[at] == needle.front() &&
         (needle.size() < 2 || text[at + 1] == needle[1]) &&
         text.compare(at, needle.size(), needle) == 0;
}

template <typename Accepts>
std::size_t run_length(std::string_view text, std::size_t from, Accepts accepts) {
  std::size_t end = from;
  while (end < text.size() && accepts(text[end])) ++end;
  return end - from;
}

inline bool is_one_of_characters(char c, std::string_view set) {
  return set.find(c) != std::string_view::npos;
}
inline bool is_token_character(char c) {
  return is_ascii_alnum(c) || is_one_of_characters(c, "_-.");
}
inline bool is_hex_digit(char c) {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
inline bool is_credential_character(char c) {
  return is_ascii_alnum(c) || is_one_of_characters(c, "-._~+/=");
}

// Whether a word may begin at `at`. JSON text spells a line break as `\n`, and a token at the start
// of a line must still be found there, so an escape counts as a gap between words, and so does a
// percent-encoded character that no word holds ("%3D", "%22"). So does an escaped escape, as text
// inside a JSON string is JSON text itself as often as not.
bool starts_word(std::string_view text, std::size_t at);

// The marks that a cut leaves in a text: three dots, or an ellipsis. A long output cut in the
// middle has a note between its ends, as "... [12 lines truncated] ...".
inline constexpr std::string_view CUT_MARKS[] = {"...", "\u2026"};
inline constexpr std::string_view NOTE_OPENING = "... [";
inline constexpr std::string_view NOTE_CLOSING = "] ...";

// Shapes (secret_shapes.cpp).

inline constexpr std::string_view PEM_BEGIN = "-----BEGIN ";
inline constexpr std::string_view PEM_END = "-----END";

// The pairs of bytes that may begin a marker, a shape, an address, a query key or a cut's mark.
const PairTable& shapes_table();
// Markers with what surrounds them, tokens of known shapes, the user information of addresses and
// the values of query keys that name secrets.
// A marker inside a `remembered` stretch takes nothing beside it.
void add_shaped(std::string_view text, const Hits& hits, const Spans& remembered, Spans& spans);
// The length of a credential after an "Authorization" scheme: a word of a made look, 0 for prose.
std::size_t credential_length(std::string_view text);
std::size_t scheme_length(std::string_view text);
std::size_t address_part_length(std::string_view text, std::size_t from);
// Whether `word` is, or may grow into, a token of a known shape.
bool may_be_token_start(std::string_view word);
// Where the block of a private key that runs from `from` on is closed; none while it is open.
std::optional<std::size_t> pem_block_close(std::string_view text, std::size_t from);

// Remembered values (remembered_secrets.cpp).

inline constexpr std::size_t SHORTEST_REMEMBERED = 8;
// The shortest part of a remembered secret that is hidden where a cut leaves it.
inline constexpr std::size_t GRAM = 8;

// Remembered secrets, longest first, since one may hold another, with the table of all that may
// begin in a text, theirs included. Replaced whole on each change, so that a scrub reads them
// without holding a lock.
struct SecretList {
  SecretList() : table(shapes_table()) {}

  std::vector<std::string> texts;
  // Every run of GRAM bytes of every secret, sorted: what a text's edge must hold for a part of
  // one to stand there.
  std::vector<std::uint64_t> grams;
  PairTable table;
};

std::shared_ptr<const SecretList> remembered_secrets();

// A character as a text spells it, and the number of bytes it takes there.
struct Spelt {
  char byte = 0;
  std::size_t length = 0;  // None where zero.
};

// The escaped character that begins at `at`, or ends at `end`, if one does.
Spelt escape_at(std::string_view text, std::size_t at);
Spelt escape_before(std::string_view text, std::size_t end);

// How far `wanted` is spelt in `text` from `at` on: where its match ends there, and how many of its
// characters it matched. An escape is taken for what it spells only where that is the character
// wanted, so that a secret that holds a `%` or a `\` is found as it is written too.
struct Match {
  std::size_t end;
  std::size_t matched;
};
Match spelt_from(std::string_view text, std::size_t at, std::string_view wanted);
// The same backwards: `wanted` spelt in `text` so that it ends at `end`; `end` is then where the
// match begins.
Match spelt_until(std::string_view text, std::size_t end, std::string_view wanted);

// Whether `part` may be the start of an escape of `c` that a cut ended, as `%2` or `\u00` of a `+`,
// or its end that a cut began, as `B` or `2B;`. Neither holds a whole escape.
bool begins_escape_of(std::string_view part, char c);
bool ends_escape_of(std::string_view part, char c);

// The GRAM characters that the text spells from `at` on, or before `end`; fewer where it ends.
std::string characters_from(std::string_view text, std::size_t at);
std::string characters_until(std::string_view text, std::size_t end);
bool is_gram(const SecretList& secrets, std::string_view characters);

// Every remembered secret that the text spells, each alone: no word beside it goes with it.
void add_remembered(std::string_view text, const Hits& hits, const SecretList& secrets,
                    Spans& spans);

// Cuts (secret_cuts.cpp).

// What is left of a secret at a text's two ends and beside each mark of a cut.
void add_cut_parts(std::string_view text, const Hits& hits, const SecretList& secrets,
                   Spans& spans);

// Streams (stream_scrubber.cpp).

// Where a secret that the end of `text` may have cut short begins; npos where none may.
std::size_t start_of_unfinished(std::string_view text, const Hits& hits, const SecretList& secrets);

// The whole (secrets.cpp).

Spans secret_spans(std::string_view text, const Hits& hits, const SecretList& secrets);
Spans secret_spans(std::string_view text, const SecretList& secrets);
// `text` from `from` on, with each stretch of `spans` that reaches there replaced by the mask.
// Stretches that overlap or touch become one.
std::string masked(std::string_view text, Spans spans, std::size_t from = 0);

}  // namespace zelvane::inline base::scrub
