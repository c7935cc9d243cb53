// The scrub as a whole: each pair of bytes of a text is looked up once for what may begin there,
// the stretches to hide are found where something does, and they are masked. What decides which
// stretches there are lives beside this file, one idea a file (see `secret_spans.h`).
#include "base/secrets.h"

#include <bit>
#include <cstring>

#include "base/secret_spans.h"

namespace zelvane::inline base {
namespace scrub {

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
    while (at + STRIDE < pairs) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + at, sizeof word);
      const auto next = static_cast<std::uint64_t>(static_cast<unsigned char>(text[at + STRIDE]));
      bool any = table.any_at(word >> 56 | next << 8);
      for (std::size_t pair = 0; pair < STRIDE - 1; ++pair) {
        any |= table.any_at((word >> (8 * pair)) & 0xFFFF);
      }
      if (!any) {
        at += STRIDE;
      } else {
        add_until(at + STRIDE);
      }
    }
  }
  add_until(pairs);
  return hits;
}

bool starts_word(std::string_view text, std::size_t at) {
  if (at == 0 || !is_token_character(text[at - 1])) return true;
  if (at >= 2 && text[at - 2] == '\\' && is_one_of_characters(text[at - 1], "nrtbf")) return true;
  // A percent-encoded character other than a word's, as "%3D" or "%22" of a query or a form.
  if (const Spelt escaped = at >= 3 ? escape_at(text, at - 3) : Spelt{};
      escaped.length == 3 && text[at - 3] == '%') {
    return !is_token_character(escaped.byte);
  }
  return at >= 6 && text[at - 6] == '\\' && text[at - 5] == 'u' &&
         std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at - 4),
                     text.begin() + static_cast<std::ptrdiff_t>(at), is_hex_digit);
}

Spans secret_spans(std::string_view text, const Hits& hits, const SecretList& secrets) {
  Spans spans;
  add_cut_parts(text, hits, secrets, spans);
  if (hits.empty()) return spans;
  // A remembered secret is hidden as it is spelt, and a marker inside it takes nothing beside it.
  Spans remembered;
  add_remembered(text, hits, secrets, remembered);
  add_shaped(text, hits, remembered, spans);
  spans.insert(spans.end(), remembered.begin(), remembered.end());
  return spans;
}

Spans secret_spans(std::string_view text, const SecretList& secrets) {
  return secret_spans(text, find_hits(text, secrets.table), secrets);
}

// `text` from `from` on, with each stretch of `spans` that reaches there replaced by the mask.
// Stretches that overlap or touch become one.
std::string masked(std::string_view text, Spans spans, std::size_t from) {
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

}  // namespace scrub

std::string scrub_secrets(std::string_view text) {
  const auto secrets = scrub::remembered_secrets();
  return scrub::masked(text, scrub::secret_spans(text, *secrets));
}

}  // namespace zelvane::inline base
