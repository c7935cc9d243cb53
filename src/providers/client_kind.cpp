/*
 * Picks the client for a configured provider from its id and protocol text. choose_client_kind()
 * cleans the id, looks up its kind, settles on a protocol and then takes a row of CLIENTS: the
 * provider's own if it has one for that protocol's family, or else a general one. The same table
 * serves to look up ids, so a new provider needs its row there for both steps.
 */
#include "providers/client_kind.h"

#include <algorithm>

#include "base/text.h"
#include "catalog/providers.h"

namespace zelvane::providers {
namespace {

using Kind = ProviderKind;
using Family = ClientFamily;

struct Row {
  ClientKind client;
  std::string_view id;
  // Empty where a provider has one id only; provider_kind_from_id() turns away an empty id before
  // it gets to compare.
  std::string_view other_id;
};

// Ids must be in lower case, as they are compared with a lowered text. The rows for Claude,
// Gemini, Ollama, OpenAi and OpenAiCompatible must stay, because client_of() falls back on them
// without checking that the search found one.
constexpr Row CLIENTS[] = {
    {{Kind::Claude, Family::Anthropic, "claude"}, "claude", "anthropic"},
    {{Kind::MinimaxCn, Family::Anthropic, "minimax_cn"}, "minimax-cn"},
    {{Kind::MinimaxCnPlan, Family::Anthropic, "minimax_cn_plan"}, "minimax-cn-plan"},
    {{Kind::MinimaxGlobal, Family::Anthropic, "minimax_global"}, "minimax-global"},
    {{Kind::MinimaxGlobalPlan, Family::Anthropic, "minimax_global_plan"}, "minimax-global-plan"},
    {{Kind::MoonshotCnPlan, Family::Anthropic, "moonshot_cn_plan"}, "moonshot-cn-plan"},
    {{Kind::MoonshotAiPlan, Family::Anthropic, "moonshot_ai_plan"}, "moonshot-ai-plan"},
    {{Kind::Gemini, Family::Gemini, "gemini"}, "gemini"},
    {{Kind::Ollama, Family::Ollama, "ollama"}, "ollama"},
    {{Kind::OpenAi, Family::OpenAi, "openai"}, "openai"},
    {{Kind::OpenAiCompatible, Family::OpenAi, "openai_compatible"},
     "openai-compatible",
     "openaicompatible"},
    {{Kind::Openrouter, Family::OpenAi, "openrouter"}, "openrouter"},
    {{Kind::Deepseek, Family::OpenAi, "deepseek"}, "deepseek"},
    {{Kind::MoonshotCn, Family::OpenAi, "moonshot_cn"}, "moonshot-cn", "kimi-cn"},
    {{Kind::MoonshotAi, Family::OpenAi, "moonshot_ai"}, "moonshot-ai", "kimi-global"},
    {{Kind::AlibabaCloudCn, Family::OpenAi, "alibaba_cloud_cn"}, "alibaba-cloud-cn"},
    {{Kind::AlibabaCloudSg, Family::OpenAi, "alibaba_cloud_sg"}, "alibaba-cloud-sg"},
    {{Kind::AlibabaCloudUs, Family::OpenAi, "alibaba_cloud_us"}, "alibaba-cloud-us"},
    {{Kind::AlibabaCloudCodingPlan, Family::OpenAi, "alibaba_cloud_coding_plan"},
     "alibaba-cloud-coding-plan"},
    {{Kind::BigmodelCn, Family::OpenAi, "bigmodel_cn"}, "bigmodel-cn", "zhipuai"},
    {{Kind::BigmodelCnPlan, Family::OpenAi, "bigmodel_cn_plan"},
     "bigmodel-cn-plan",
     "bigmodel-plan"},
    {{Kind::ZAi, Family::OpenAi, "z_ai"}, "z-ai"},
    {{Kind::ZAiPlan, Family::OpenAi, "z_ai_plan"}, "z-ai-plan"},
    {{Kind::Siliconflow, Family::OpenAi, "siliconflow"}, "siliconflow"},
    {{Kind::Xai, Family::OpenAi, "xai"}, "xai"},
};

constexpr std::pair<std::string_view, ProviderProtocol> PROTOCOLS[] = {
    {"openai", ProviderProtocol::OpenAI},
    {"openaicompatible", ProviderProtocol::OpenAICompatible},
    {"anthropic", ProviderProtocol::Anthropic},
    {"gemini", ProviderProtocol::Gemini},
    {"codex", ProviderProtocol::Codex},
    {"ollama", ProviderProtocol::Ollama},
    {"vllm", ProviderProtocol::Vllm},
};

// The provider's own client if it has one in `family`, and otherwise that of `general`.
const ClientKind& client_of(std::optional<Kind> kind, Family family, Kind general) {
  // An empty `kind` equals no row's provider, so it leads straight to the general client.
  const auto is_own = [&](const Row& row) {
    return row.client.provider == kind && row.client.family == family;
  };
  const auto is_general = [&](const Row& row) { return row.client.provider == general; };
  const Row* own = std::ranges::find_if(CLIENTS, is_own);
  // Deepseek with the Anthropic family has no row of its own and gets the "claude" client. The
  // reference points into the constant table, so it stays valid.
  return (own != std::end(CLIENTS) ? own : std::ranges::find_if(CLIENTS, is_general))->client;
}

bool is_minimax(std::optional<Kind> kind) {
  return kind == Kind::MinimaxCn || kind == Kind::MinimaxCnPlan || kind == Kind::MinimaxGlobal ||
         kind == Kind::MinimaxGlobalPlan;
}

// The first source that names a protocol wins: the fixed rule for MiniMax, the configured text,
// the preset in the catalog, the kind itself, and last the OpenAI-compatible default.
ProviderProtocol choose_protocol(std::string_view id, std::optional<Kind> kind,
                                 std::string_view configured) {
  // These kinds have rows in the Anthropic family only, so a configured protocol is not even
  // looked at.
  if (is_minimax(kind)) return ProviderProtocol::Anthropic;
  if (const auto protocol = parse_provider_protocol(configured)) return *protocol;
  if (const auto* preset = catalog::provider_catalog_get(id)) {
    if (const auto protocol = parse_provider_protocol(preset->provider_protocol)) return *protocol;
  }
  // Reached when the id has no preset or the preset's protocol text names nothing known.
  if (kind == Kind::Claude) return ProviderProtocol::Anthropic;
  if (kind == Kind::Gemini) return ProviderProtocol::Gemini;
  if (kind == Kind::Ollama) return ProviderProtocol::Ollama;
  return ProviderProtocol::OpenAICompatible;
}

}  // namespace

std::optional<ProviderKind> provider_kind_from_id(std::string_view id) {
  const std::string lowered = to_lower(trim(id));
  if (lowered.empty()) return std::nullopt;
  // Vllm has no row in CLIENTS, so the loop below could not find it. Its kind later falls back to
  // the "openai_compatible" client.
  if (lowered == "vllm") return Kind::Vllm;
  for (const Row& row : CLIENTS) {
    // " Kimi-CN " is lowered and trimmed to "kimi-cn", which matches the second id of MoonshotCn.
    if (lowered == row.id || lowered == row.other_id) return row.client.provider;
  }
  return std::nullopt;
}

// An empty or unknown text gives nothing, which lets choose_protocol() go on to its next source.
std::optional<ProviderProtocol> parse_provider_protocol(std::string_view text) {
  std::string lowered = to_lower(text);
  std::ranges::replace_if(
      lowered, [](char c) { return c == '-' || c == '_'; }, ' ');
  for (const auto& [name, protocol] : PROTOCOLS) {
    if (trim(lowered) == name) return protocol;
  }
  return std::nullopt;
}

const ClientKind& choose_client_kind(std::string_view provider_id, std::string_view protocol) {
  // The outer trim removes blanks that stood before the suffix. The view points into
  // `provider_id`, so nothing here may outlive the call.
  const std::string_view id = trim(trim_suffixes(trim(provider_id), catalog::ENV_PROVIDER_SUFFIX));
  const std::optional<Kind> kind = provider_kind_from_id(id);
  switch (choose_protocol(id, kind, protocol)) {
    case ProviderProtocol::Anthropic:
      return client_of(kind, Family::Anthropic, Kind::Claude);
    case ProviderProtocol::Gemini:
      return client_of(kind, Family::Gemini, Kind::Gemini);
    case ProviderProtocol::Ollama:
      return client_of(kind, Family::Ollama, Kind::Ollama);
    case ProviderProtocol::OpenAI:
      // Passing no kind makes the id irrelevant: "deepseek" with the protocol "openai" gets the
      // "openai" client, not its own.
      return client_of(std::nullopt, Family::OpenAi, Kind::OpenAi);
    // OpenAICompatible, Codex and Vllm all end here, so "deepseek" with "codex" still gets the
    // "deepseek" client.
    default:
      // The "openai" client is chosen by its protocol alone, never by an id.
      return client_of(kind == Kind::OpenAi ? std::nullopt : kind, Family::OpenAi,
                       Kind::OpenAiCompatible);
  }
}

}  // namespace zelvane::providers
