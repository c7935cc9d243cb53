#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/saturating.h"
#include "chat/message.h"
#include "config/compaction_settings.h"

// Guesses token counts from characters, for when the provider has not told them. Sums saturate.
// Thread-safe.
namespace zelvane::agent {

// All that an estimate needs to know of a text, whatever the ratios.
struct TextSize {
  TextSize() = default;
  explicit TextSize(std::string_view text);
  // Of two texts together.
  TextSize& operator+=(const TextSize& other);

  std::size_t bytes = 0;
  std::size_t cjk_chars = 0;       // Ideographs, kana and Hangul syllables.
  std::size_t other_chars = 0;     // Latin script, digits, punctuation and spaces.
  std::size_t alphabet_chars = 0;  // Cyrillic, Greek, Arabic and Hebrew letters.
  std::size_t alphabet_bytes = 0;  // What those take in UTF-8.
  std::size_t script_chars = 0;    // Of every other script.
};

// A message's memo, so that its texts are read only once.
struct MessageSize {
  explicit MessageSize(const chat::OpenAiMessage& message);
  // Of a message of a history, whose tool text is kept with it.
  explicit MessageSize(const chat::SharedMessage& message);

  TextSize role;
  TextSize content;  // Of a tool result, the text that a request puts before the model.
  std::optional<TextSize> reasoning;
  // What a request sends of its calls, their ids, names and arguments as written, and of the id
  // of the call that a result answers.
  TextSize calls;

 private:
  MessageSize(const chat::OpenAiMessage& message, std::string_view shown);
};

// Rounded up; fewer than 0.1 units to a token count as 0.1.
inline std::uint32_t tokens_for(std::size_t units, float units_per_token) {
  // Most texts hold no letters of most kinds, and every message is counted at every request.
  if (units == 0) return 0;
  constexpr float LEAST = 0.1F;
  // As fmax would: a ratio that is not a number counts as the least.
  const float ratio = units_per_token >= LEAST ? units_per_token : LEAST;
  return saturating_cast<std::uint32_t>(std::ceil(static_cast<float>(units) / ratio));
}

std::uint32_t estimate_text_tokens(const TextSize& size,
                                   const config::TokenEstimationConfig& ratios = {});

// Counts the values, but neither the names of members nor any punctuation.
std::uint32_t estimate_json_tokens(std::string_view json_text);

}  // namespace zelvane::agent
