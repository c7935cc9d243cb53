// The streaming scrubber: a text that arrives in pieces, such as a streamed answer on its way to
// the log, is scrubbed piece by piece with the pieces before in view. What the end of a piece may
// be the start of (a token of a known shape, a credential after its scheme, an address's user
// information, a remembered secret in any spelling, an escape cut in two) is held back until the
// next piece tells, and the rest of what began hidden in an earlier piece is hidden too.
#include "base/secret_spans.h"
#include "base/secrets.h"
#include "base/utf8.h"

namespace zelvane::inline base {
namespace {

using namespace scrub;

// Where a remembered secret that the text's end cuts short may begin, in any spelling, and with an
// escape of its next character begun; npos where none may. Fewer than four bytes of one are too
// few to hold back for.
std::size_t start_of_unfinished_remembered(std::string_view text, const Hits& hits,
                                           const SecretList& secrets) {
  constexpr std::size_t SHORTEST_HELD = SHORTEST_REMEMBERED / 2;
  for (const Hit& hit : hits) {
    if ((hit.begins & REMEMBERED) == 0 || text.size() - hit.at < SHORTEST_HELD) continue;
    for (const std::string_view secret : secrets.texts) {
      const Match match = spelt_from(text, hit.at, secret);
      if (match.matched == secret.size()) continue;
      if (match.end == text.size() ||
          begins_escape_of(text.substr(match.end), secret[match.matched])) {
        return hit.at;
      }
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::size_t scrub::start_of_unfinished(std::string_view text, const Hits& hits,
                                       const SecretList& secrets) {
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
  return start_of_unfinished_remembered(text, hits, secrets);
}

namespace {

// Whether the text ends inside a block of a private key.
bool ends_in_pem_block(std::string_view text) {
  const std::size_t begin = text.rfind(PEM_BEGIN);
  return begin != std::string_view::npos && !pem_block_close(text, begin + PEM_BEGIN.size());
}

// The length of the run of a secret's characters, plain or escaped, from `from` on.
std::size_t secret_run_length(std::string_view text, std::size_t from) {
  std::size_t at = from;
  while (at < text.size()) {
    if (const Spelt escaped = escape_at(text, at); escaped.length > 0) {
      at += escaped.length;
    } else if (is_credential_character(text[at])) {
      ++at;
    } else {
      break;
    }
  }
  return at - from;
}

}  // namespace

std::string StreamScrubber::next(std::string_view piece) {
  // Enough of the pieces before to find any secret that reaches into this one by its start.
  constexpr std::size_t KEPT_IN_VIEW = 4096;
  // A remembered secret may be spelt with each of its characters escaped, as "&#x00002B;".
  constexpr std::size_t LONGEST_SPELLING = 10;
  const auto secrets = remembered_secrets();
  const std::string view = seen_ + std::string(piece);
  const std::size_t from = seen_.size();

  const Hits hits = find_hits(view, secrets->table);
  Spans spans = secret_spans(view, hits, *secrets);
  if (in_secret_) spans.push_back({from, from + secret_run_length(view, from)});
  // A block may be longer than the view, and its start gone from it: it is hidden to its end.
  bool block_open = false;
  if (in_block_) {
    const auto close = pem_block_close(view, from - std::min(from, PEM_END.size()));
    spans.push_back({from, close.value_or(view.size())});
    block_open = !close;
  }
  const std::size_t unfinished = start_of_unfinished(view, hits, *secrets);
  if (unfinished != std::string_view::npos) spans.push_back({unfinished, view.size()});
  in_secret_ =
      std::ranges::any_of(spans, [&](const Span& span) { return span.end >= view.size(); });
  in_block_ = block_open || ends_in_pem_block(view);

  const std::size_t longest = secrets->texts.empty() ? 0 : secrets->texts.front().size();
  const std::size_t kept = std::max(KEPT_IN_VIEW, longest * LONGEST_SPELLING);
  seen_ = view.substr(floor_char_boundary(view, view.size() - std::min(kept, view.size())));
  return masked(view, std::move(spans), from);
}

}  // namespace zelvane::inline base
