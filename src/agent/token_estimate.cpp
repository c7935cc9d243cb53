#include "agent/token_estimate.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include "base/json_view.h"
#include "base/saturating.h"
#include "base/utf8.h"
#include "providers/tool_result_text.h"

namespace zelvane::agent {
namespace {

constexpr std::pair<char32_t, char32_t> CJK_RANGES[] = {
    {0x3000, 0x30FF},    // Symbols and punctuation, Hiragana, Katakana.
    {0x3400, 0x4DBF},    // Ideographs, extension A.
    {0x4E00, 0x9FFF},    // Ideographs.
    {0xAC00, 0xD7AF},    // Hangul syllables.
    {0xF900, 0xFAFF},    // Compatibility ideographs.
    {0x20000, 0x2A6DF},  // Ideographs, extension B.
    {0x2A700, 0x2EBEF},  // Ideographs, extensions C to F.
};

// Latin letters with their marks, and the punctuation that Latin text is written with.
constexpr std::pair<char32_t, char32_t> LATIN_RANGES[] = {
    {0x0000, 0x036F},  // ASCII, Latin-1, Latin Extended-A and -B, IPA, combining marks.
    {0x1E00, 0x1EFF},  // Latin Extended Additional.
    {0x2000, 0x206F},  // General punctuation.
};

// The alphabets that tokenizers take a few letters at a time, where other scripts get a token a
// character.
constexpr std::pair<char32_t, char32_t> ALPHABET_RANGES[] = {
    {0x0370, 0x052F},  // Greek and Coptic, Cyrillic and its supplement.
    {0x0590, 0x06FF},  // Hebrew, Arabic.
    {0x0750, 0x077F},  // Arabic supplement.
    {0x08A0, 0x08FF},  // Arabic extended-A.
    {0x1C80, 0x1C8F},  // Cyrillic extended-C.
    {0x1F00, 0x1FFF},  // Greek extended.
    {0x2DE0, 0x2DFF},  // Cyrillic extended-A.
    {0xA640, 0xA69F},  // Cyrillic extended-B.
    {0xFB1D, 0xFDFF},  // Hebrew and Arabic presentation forms.
    {0xFE70, 0xFEFF},  // Arabic presentation forms-B.
};

bool is_in(std::span<const std::pair<char32_t, char32_t>> ranges, char32_t character) {
  return std::ranges::any_of(ranges, [character](const auto& range) {
    return character >= range.first && character <= range.second;
  });
}

std::uint32_t text_tokens(std::string_view text) { return estimate_text_tokens(TextSize(text)); }

std::uint32_t value_tokens(JsonView value) {
  if (value.is_null()) return 0;
  if (value.is_string()) return text_tokens(value.text());
  if (!value.is_array() && !value.is_object()) return text_tokens(value.dump());

  std::uint32_t total = 0;
  for (const JsonView item : value.elements()) total = saturating_add(total, value_tokens(item));
  for (const auto& item : value.members()) total = saturating_add(total, value_tokens(item.value));
  return total;
}

}  // namespace

TextSize::TextSize(std::string_view text) : bytes(text.size()) {
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t start = offset;
    if (static_cast<unsigned char>(text[offset]) < 0x80) {
      ++offset;
      ++other_chars;
    } else if (const char32_t character = next_char(text, offset); is_in(CJK_RANGES, character)) {
      ++cjk_chars;
    } else if (is_in(LATIN_RANGES, character)) {
      ++other_chars;
    } else if (is_in(ALPHABET_RANGES, character)) {
      ++alphabet_chars;
      alphabet_bytes += offset - start;
    } else {
      ++script_chars;
    }
  }
}

TextSize& TextSize::operator+=(const TextSize& other) {
  bytes += other.bytes;
  cjk_chars += other.cjk_chars;
  other_chars += other.other_chars;
  alphabet_chars += other.alphabet_chars;
  alphabet_bytes += other.alphabet_bytes;
  script_chars += other.script_chars;
  return *this;
}

MessageSize::MessageSize(const chat::OpenAiMessage& message)
    : MessageSize(message, message.role == chat::MessageRole::Tool
                               ? providers::tool_message_text(message.content)
                               : message.content) {}

MessageSize::MessageSize(const chat::SharedMessage& message)
    : MessageSize(message, message.role == chat::MessageRole::Tool
                               ? std::string_view(providers::tool_message_text_of(message))
                               : std::string_view(message.content)) {}

MessageSize::MessageSize(const chat::OpenAiMessage& message, std::string_view shown)
    : role(name_of(message.role)), content(shown), reasoning(message.reasoning_content) {
  if (message.tool_call_id) calls += TextSize(*message.tool_call_id);
  for (const chat::OpenAiToolCall& call : message.calls()) {
    calls += TextSize(call.id);
    calls += TextSize(call.name);
    calls += TextSize(call.arguments.text());
  }
}

std::uint32_t estimate_text_tokens(const TextSize& size,
                                   const config::TokenEstimationConfig& ratios) {
  const std::uint32_t latin_and_cjk =
      saturating_add(tokens_for(size.cjk_chars, ratios.cjk_chars_per_token),
                     tokens_for(size.other_chars, ratios.non_cjk_chars_per_token));
  const std::uint32_t scripts =
      saturating_add(tokens_for(size.script_chars, ratios.other_script_chars_per_token),
                     tokens_for(size.alphabet_chars, ratios.alphabet_chars_per_token));
  return saturating_add(latin_and_cjk, scripts);
}

std::uint32_t estimate_json_tokens(std::string_view json_text) {
  JsonDocument document;
  const auto value = document.parse(json_text);
  return value ? value_tokens(*value) : text_tokens(json_text);
}

}  // namespace zelvane::agent
