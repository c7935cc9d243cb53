#include "base/secrets.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "base/utf8.h"

namespace zelvane::inline base {
namespace {

constexpr std::string_view PEM_BEGIN = "-----BEGIN ";
constexpr auto MARKERS = std::to_array<std::string_view>(
    {"sk-", "AKIA", "AIza", PEM_BEGIN, "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY",
     "DEEPSEEK_API_KEY", "api_key", "token="});
constexpr std::size_t BYTES_BEFORE = 8;
constexpr std::size_t BYTES_AFTER = 64;

bool is_key_character(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }

// The closing dashes end the block rather than the line break, which JSON text spells out.
std::size_t end_of_pem_block(std::string_view text, std::size_t from) {
  constexpr std::string_view END = "-----END";
  constexpr std::string_view DASHES = "-----";
  const std::size_t last_line = find_text(text, END, from);
  if (last_line == std::string_view::npos) return text.size();
  const std::size_t dashes = find_text(text, DASHES, last_line + END.size());
  return dashes == std::string_view::npos ? text.size() : dashes + DASHES.size();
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
    for (const std::string_view marker : MARKERS) {
      if (!text.substr(at).starts_with(marker)) continue;
      // Work that could not move the end is skipped, which keeps the whole scan linear.
      const std::size_t marker_end = at + marker.size();
      if (marker == PEM_BEGIN ? marker_end <= pem_end : marker_end + BYTES_AFTER < end) continue;
      end = std::max(end, end_of_secret(text, marker, marker_end));
      if (marker == PEM_BEGIN) pem_end = end_of_pem_block(text, marker_end);
    }
  }
  return end;
}

// Tokens that are known by their shape. A shape must begin where no word of its characters does,
// which keeps each run of them to one try and the scan linear.
bool is_one_of_characters(char c, std::string_view set) {
  return set.find(c) != std::string_view::npos;
}
bool is_token_character(char c) { return is_ascii_alnum(c) || is_one_of_characters(c, "_-."); }
bool is_base64url(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }
bool is_upper_or_digit(char c) { return is_ascii_digit(c) || (c >= 'A' && c <= 'Z'); }

template <typename Accepts>
std::size_t run_length(std::string_view text, std::size_t from, Accepts accepts) {
  std::size_t end = from;
  while (end < text.size() && accepts(text[end])) ++end;
  return end - from;
}

// The length of a token that starts with one of `prefixes` and goes on with at least `shortest`
// of the characters that `accepts`; 0 when there is none.
template <typename Accepts>
std::size_t prefixed_length(std::string_view text, std::initializer_list<std::string_view> prefixes,
                            std::size_t shortest, Accepts accepts) {
  for (const std::string_view prefix : prefixes) {
    if (!text.starts_with(prefix)) continue;
    const std::size_t rest = run_length(text, prefix.size(), accepts);
    return rest >= shortest ? prefix.size() + rest : 0;
  }
  return 0;
}

std::size_t aws_key_length(std::string_view text) {
  if (!text.starts_with("AKIA") && !text.starts_with("ASIA")) return 0;
  const std::size_t rest = run_length(text, 4, is_upper_or_digit);
  return rest == 16 && (text.size() == 20 || !is_ascii_alnum(text[20])) ? 20 : 0;
}

// Three base64url parts, the first of them encoded JSON.
std::size_t web_token_length(std::string_view text) {
  if (!text.starts_with("eyJ")) return 0;
  std::size_t end = 3 + run_length(text, 3, is_base64url);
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
  const auto alnum = [](char c) { return is_ascii_alnum(c); };
  const auto alnum_or_dash = [](char c) { return is_ascii_alnum(c) || c == '-'; };
  return std::max(
      {prefixed_length(text, {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"}, 20, alnum),
       prefixed_length(text, {"github_pat_"}, 20, is_base64url),
       prefixed_length(text, {"glpat-"}, 20, is_base64url),
       prefixed_length(text, {"xoxb-", "xoxp-", "xoxa-", "xoxr-", "xoxs-"}, 10, alnum_or_dash),
       aws_key_length(text), prefixed_length(text, {"AIza"}, 35, is_base64url),
       web_token_length(text)});
}

// The credential of an "Authorization" value after its scheme. Words of prose have no digit, sign
// or inner capital, and stay.
std::size_t credential_length(std::string_view text) {
  const auto accepts = [](char c) {
    return is_ascii_alnum(c) || is_one_of_characters(c, "-._~+/=");
  };
  const std::size_t length = run_length(text, 0, accepts);
  const std::string_view value = text.substr(0, length);
  const bool looks_made = std::ranges::any_of(value, [](char c) { return !is_ascii_alpha(c); }) ||
                          std::ranges::any_of(value.substr(std::min<std::size_t>(1, length)),
                                              [](char c) { return c >= 'A' && c <= 'Z'; });
  return length >= 8 && looks_made ? length : 0;
}

std::size_t scheme_length(std::string_view text) {
  for (const std::string_view scheme : {"Bearer ", "Basic "}) {
    if (text.size() >= scheme.size() &&
        equals_ignore_ascii_case(text.substr(0, scheme.size()), scheme)) {
      return scheme.size();
    }
  }
  return 0;
}

std::string scrub_token_shapes(std::string_view text) {
  std::string scrubbed;
  std::size_t copied = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (at > 0 && is_token_character(text[at - 1])) continue;
    const std::string_view rest = text.substr(at);
    std::size_t start = at;
    std::size_t length = shaped_token_length(rest);
    if (const std::size_t scheme = length == 0 ? scheme_length(rest) : 0; scheme > 0) {
      start += scheme;
      length = credential_length(rest.substr(scheme));
    }
    if (length == 0) continue;
    scrubbed.append(text.substr(copied, start - copied)).append("REDACTED");
    copied = start + length;
    at = copied - 1;
  }
  if (copied == 0) return std::string(text);
  return scrubbed.append(text.substr(copied));
}

std::string scrub_markers(std::string_view text) {
  std::array<std::size_t, MARKERS.size()> next{};
  std::ranges::transform(MARKERS, next.begin(),
                         [&](std::string_view marker) { return find_text(text, marker); });

  std::string scrubbed;
  std::size_t copied = 0;
  for (std::size_t at = 0; (at = std::ranges::min(next)) != std::string_view::npos;) {
    const std::size_t start = floor_char_boundary(text, at - std::min(at, BYTES_BEFORE));
    if (start > copied) scrubbed.append(text.substr(copied, start - copied));
    scrubbed.append("REDACTED");
    copied = end_of_stretch(text, at);
    for (std::size_t index = 0; index < next.size(); ++index) {
      if (next[index] < copied) next[index] = find_text(text, MARKERS[index], copied);
    }
  }
  scrubbed.append(text.substr(copied));
  return scrubbed;
}

}  // namespace

std::string scrub_secrets(std::string_view text) {
  // The marked stretches first, as they reach beyond their markers.
  return scrub_token_shapes(scrub_markers(text));
}

std::string scrubbed_head(std::string_view text, std::size_t count) {
  return scrub_secrets(first_chars(text, count));
}

}  // namespace zelvane::inline base
