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

}  // namespace

std::string scrub_secrets(std::string_view text) {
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

std::string scrubbed_head(std::string_view text, std::size_t count) {
  return scrub_secrets(first_chars(text, count));
}

}  // namespace zelvane::inline base
