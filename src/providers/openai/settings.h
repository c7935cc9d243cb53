#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chat/message.h"
#include "providers/client_kind.h"
#include "providers/provider_settings.h"

namespace zelvane::providers::openai {

// The ways in which providers bend the protocol.
enum class Dialect {
  Standard,
  // Refuses an assistant message without content.
  DeepSeek,
  // The same, and knows nothing of tools: earlier calls and their results are told as text.
  DeepSeekReasoner,
  // Refuses a tool message that answers no call, and at times closes a stream without a word.
  CodingPlan,
};

// What one of the sixteen clients needs for its requests, worked out once.
struct OpenAiClientSettings {
  OpenAiClientSettings(const ClientKind& kind, const ProviderSettings& given);

  std::string base_url;  // What the paths of the service are added to.
  std::string url;       // Where a chat goes.
  std::string api_key;
  std::string model;
  chat::MessagePtr system_prompt;    // Null when there is none.
  std::optional<float> temperature;  // Absent where the model takes only its own.
  std::optional<float> top_p;
  std::optional<float> frequency_penalty;  // Absent at 0, or where the model takes none.
  std::optional<float> presence_penalty;
  std::string_view max_tokens_key;
  Duration time_limit;

  Dialect dialect;
  bool merges_roles;       // Neighbouring messages of one role must go out as one.
  std::string_view brand;  // Opens the text of a stream error.
};

}  // namespace zelvane::providers::openai
