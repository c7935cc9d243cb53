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

std::uint32_t arguments_tokens(const chat::ToolArguments& arguments) {
  return arguments.is_string() ? text_tokens(arguments.text())
                               : estimate_json_tokens(arguments.text());
}

}  // namespace

TextSize::TextSize(std::string_view text) : bytes(text.size()) {
  for (std::size_t offset = 0; offset < text.size();) {
    if (static_cast<unsigned char>(text[offset]) < 0x80) {
      ++offset;
      ++other_chars;
    } else if (const char32_t character = next_char(text, offset); is_in(CJK_RANGES, character)) {
      ++cjk_chars;
    } else if (is_in(LATIN_RANGES, character)) {
      ++other_chars;
    } else {
      ++script_chars;
    }
  }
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
  const auto add = [this](std::uint32_t tokens) {
    request_tokens = saturating_add(request_tokens, tokens);
  };
  add(estimate_text_tokens(role));
  add(estimate_text_tokens(content));
  if (reasoning) add(estimate_text_tokens(*reasoning));
  if (message.tool_call_id) add(text_tokens(*message.tool_call_id));
  for (const chat::OpenAiToolCall& call : message.calls()) {
    add(text_tokens(call.id));
    add(text_tokens(call.name));
    add(arguments_tokens(call.arguments));
  }
}

std::uint32_t tokens_for(std::size_t units, float units_per_token) {
  return saturating_cast<std::uint32_t>(
      std::ceil(static_cast<float>(units) / std::fmax(units_per_token, 0.1F)));
}

std::uint32_t estimate_text_tokens(const TextSize& size,
                                   const config::TokenEstimationConfig& ratios) {
  const std::uint32_t latin_and_cjk =
      saturating_add(tokens_for(size.cjk_chars, ratios.cjk_chars_per_token),
                     tokens_for(size.other_chars, ratios.non_cjk_chars_per_token));
  return saturating_add(latin_and_cjk,
                        tokens_for(size.script_chars, ratios.other_script_chars_per_token));
}

std::uint32_t estimate_json_tokens(std::string_view json_text) {
  JsonDocument document;
  const auto value = document.parse(json_text);
  return value ? value_tokens(*value) : text_tokens(json_text);
}

std::uint32_t estimate_message_tokens(chat::HistoryView messages) {
  std::uint32_t total = 0;
  for (const chat::MessagePtr& message : messages) {
    total = saturating_add(total, message->memo<MessageSize>().request_tokens);
  }
  return total;
}

}  // namespace zelvane::agent
