// Cuts and edges. A text that was cut (a shell's head and tail, a tool's long output, a stray
// reply) no longer shows a secret's shape where the cut went through one, so what is left of a
// remembered secret is hidden at the text's two ends and beside each mark of a cut, eight
// characters of it or more, and so is a word of a made look beside the note of a cut. An escape
// that the cut went through is read as the part of the secret it spells. A head or a tail that the
// engine cuts itself is taken from the text scrubbed whole, for the same reason.
#include "base/secret_spans.h"
#include "base/secrets.h"
#include "base/utf8.h"

namespace zelvane::inline base {
namespace scrub {
namespace {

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

// The longest escape, "&#x00002B;", less a byte: the most that a cut leaves of one.
constexpr std::size_t LONGEST_CUT_ESCAPE = 9;

// Where an escape that the text cuts off at `end` begins, as `%2`, `\u00` or `&#4`; npos where it
// ends otherwise.
std::size_t opened_escape_before(std::string_view text, std::size_t end) {
  const std::size_t first = end - std::min(end, LONGEST_CUT_ESCAPE);
  for (std::size_t at = end; at-- > first;) {
    const char c = text[at];
    if (c == '%' || c == '&') return at;
    if (c == '\\') {
      std::size_t first_backslash = at;
      while (first_backslash > 0 && text[first_backslash - 1] == '\\') --first_backslash;
      return first_backslash;
    }
    if (!is_hex_digit(c) && !is_one_of_characters(c, "#xXu")) return std::string_view::npos;
  }
  return std::string_view::npos;
}

// How many bytes of what may be the end of an escape the text begins with at `begin`, as `B` or
// `2B;` of `%2B` or `&#x2B;`; each shorter count may be so too.
std::size_t closing_escape_after(std::string_view text, std::size_t begin) {
  const std::size_t last = std::min(text.size(), begin + LONGEST_CUT_ESCAPE);
  for (std::size_t at = begin; at < last; ++at) {
    if (text[at] == ';') return at + 1 - begin;
    if (!is_hex_digit(text[at]) && !is_one_of_characters(text[at], "#xXu")) return at - begin;
  }
  return last - begin;
}

// Where a cut leaves a part of a remembered secret: the start of one that runs up to `end`, as the
// head of a text cut there shows it, though the cut went through an escape of its next character.
void add_start_before(std::string_view text, std::size_t end, const SecretList& secrets,
                      Spans& spans) {
  const auto hide_start = [&](std::string_view secret, std::size_t at) {
    const Match match = spelt_until(text, end, secret.substr(0, at + GRAM));
    if (match.matched == at + GRAM || match.end == 0) spans.push_back({match.end, end});
  };
  for_each_place_of(secrets, characters_until(text, end), hide_start);

  const std::size_t opened = opened_escape_before(text, end);
  if (opened == std::string_view::npos) return;
  const std::string_view part = text.substr(opened, end - opened);
  for_each_place_of(secrets, characters_until(text, opened),
                    [&](std::string_view secret, std::size_t at) {
                      const std::size_t next = at + GRAM;
                      if (next >= secret.size() || !begins_escape_of(part, secret[next])) return;
                      const Match match = spelt_until(text, opened, secret.substr(0, next));
                      if (match.matched == next || match.end == 0)
                        spans.push_back({match.end, end});
                    });
}

// The end of one that runs from `begin` on, as the tail of a text cut there shows it, though the
// cut went through an escape of the character before.
void add_end_after(std::string_view text, std::size_t begin, const SecretList& secrets,
                   Spans& spans) {
  const auto hide_end_from = [&](std::size_t from, std::string_view secret, std::size_t at) {
    const std::string_view rest = secret.substr(at);
    const Match match = spelt_from(text, from, rest);
    if (match.matched == rest.size() || match.end == text.size()) {
      spans.push_back({begin, match.end});
    }
  };
  for_each_place_of(
      secrets, characters_from(text, begin),
      [&](std::string_view secret, std::size_t at) { hide_end_from(begin, secret, at); });
  for (std::size_t closing = closing_escape_after(text, begin); closing > 0; --closing) {
    const std::string_view part = text.substr(begin, closing);
    for_each_place_of(secrets, characters_from(text, begin + closing),
                      [&](std::string_view secret, std::size_t at) {
                        if (at > 0 && ends_escape_of(part, secret[at - 1])) {
                          hide_end_from(begin + closing, secret, at);
                        }
                      });
  }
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

}  // namespace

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

}  // namespace scrub

using namespace scrub;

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
  const Hits hits = find_hits(head, secrets->table);
  Spans spans = secret_spans(head, hits, *secrets);
  const bool whole = head.size() == text.size();
  const bool settled =
      whole ||
      (std::ranges::none_of(spans, [&](const Span& span) { return span.end >= head.size(); }) &&
       start_of_unfinished(head, hits, *secrets) == std::string_view::npos);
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

}  // namespace zelvane::inline base
