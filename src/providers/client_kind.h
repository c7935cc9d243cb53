#pragma once

#include <optional>
#include <string_view>

// Which client serves a configured provider.
namespace zelvane::providers {

// The provider that an id names.
enum class ProviderKind {
  OpenAi,
  OpenAiCompatible,
  Claude,
  Gemini,
  MoonshotCn,
  MoonshotCnPlan,
  MoonshotAi,
  MoonshotAiPlan,
  BigmodelCn,
  BigmodelCnPlan,
  ZAi,
  ZAiPlan,
  MinimaxCn,
  MinimaxCnPlan,
  MinimaxGlobal,
  MinimaxGlobalPlan,
  Deepseek,
  AlibabaCloudCn,
  AlibabaCloudSg,
  AlibabaCloudUs,
  AlibabaCloudCodingPlan,
  Ollama,
  Vllm,
  Xai,
  Siliconflow,
  Openrouter,
};

enum class ProviderProtocol { OpenAI, OpenAICompatible, Anthropic, Gemini, Codex, Ollama, Vllm };

// Both ignore letter case and surrounding blanks.
std::optional<ProviderKind> provider_kind_from_id(std::string_view id);
std::optional<ProviderProtocol> parse_provider_protocol(std::string_view text);

// The wire protocols that the engine really speaks.
enum class ClientFamily { OpenAi, Anthropic, Gemini, Ollama };

// One of the 25 clients. There is one for every ProviderKind but Vllm.
struct ClientKind {
  ProviderKind provider;
  ClientFamily family;
  std::string_view name;  // Names the client in the packet log: "moonshot_cn".
};

// Any texts give a client. An ending "-env" of the id is ignored, and a protocol text that names
// nothing is replaced by that of the id's preset.
const ClientKind& choose_client_kind(std::string_view provider_id, std::string_view protocol);

}  // namespace zelvane::providers
