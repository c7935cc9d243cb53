/*
 * Works out, when a client is set up, the values that its chat requests are built from. The
 * constructor looks up the provider's row in a table of deviations from the protocol and combines
 * it with the configured entry. Its steps depend on one another: the chat address is made from the
 * finished base address, and the name of the output limit is chosen with that chat address. The
 * dialect comes from the row too, but the model's name can sharpen it.
 */
#include "providers/openai/settings.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "net/url.h"
#include "providers/history_reading.h"
#include "providers/request_fields.h"

namespace zelvane::providers::openai {
namespace {

constexpr std::string_view OPENROUTER_DEFAULT_BASE_URL = "https://openrouter.ai/api/v1";

constexpr std::string_view STRICT_FORMAT_RULE =
    "\n\n[STRICT FORMAT RULE]\n"
    "- Always use the provided function-calling tools for any external actions.\n"
    "- DO NOT encapsulate tool calls in XML-like tags "
    "such as <tool_call>, <arg_key>, or <arg_value>.\n"
    "- Provide tool arguments only in the required JSON format through the standard API mechanism.";

// The defaults describe a provider that follows the protocol, so a row names only what differs. An
// empty default_base_url means that a blank configured address stays blank.
struct Quirks {
  ProviderKind provider;
  Dialect dialect = Dialect::Standard;
  bool merges_roles = false;
  bool normalizes_base_url = false;
  bool needs_format_rule = false;
  std::string_view default_base_url;
  std::string_view brand = "OpenAI";
};

// A client without a row has none.
constexpr Quirks QUIRKS[] = {
    {.provider = ProviderKind::OpenAiCompatible, .merges_roles = true, .normalizes_base_url = true},
    {.provider = ProviderKind::Openrouter,
     .merges_roles = true,
     .normalizes_base_url = true,
     .default_base_url = OPENROUTER_DEFAULT_BASE_URL,
     .brand = "OpenRouter"},
    {.provider = ProviderKind::MoonshotCn, .normalizes_base_url = true},
    {.provider = ProviderKind::MoonshotAi, .normalizes_base_url = true},
    {.provider = ProviderKind::BigmodelCn, .needs_format_rule = true},
    {.provider = ProviderKind::BigmodelCnPlan, .needs_format_rule = true},
    {.provider = ProviderKind::ZAi, .needs_format_rule = true},
    {.provider = ProviderKind::ZAiPlan, .needs_format_rule = true},
    {.provider = ProviderKind::Deepseek, .dialect = Dialect::DeepSeek, .merges_roles = true},
    {.provider = ProviderKind::AlibabaCloudCodingPlan, .dialect = Dialect::CodingPlan},
};

// The fallback sets the provider alone, which leaves each other field at its default.
Quirks quirks_of(ProviderKind provider) {
  const Quirks* row = std::ranges::find(QUIRKS, provider, &Quirks::provider);
  return row != std::end(QUIRKS) ? *row : Quirks{provider};
}

std::string normalize_openai_base_url(std::string_view configured, std::string_view when_empty) {
  const std::string_view base = trim(configured);
  const std::string_view path = net::PathEnd(base).head;
  if (path.empty()) return std::string(when_empty);
  const bool has_version = path.ends_with("/v1") || contains(path, "/v1/");
  return has_version ? std::string(base) : net::append_path(base, "/v1");
}

std::string with_format_rule(std::string_view prompt) {
  return fmt::format("{}{}{}", prompt, prompt.empty() ? "" : "\n\n", STRICT_FORMAT_RULE);
}

}  // namespace

OpenAiClientSettings::OpenAiClientSettings(const ClientKind& kind, const ProviderSettings& given)
    : api_key(given.api_key), model(given.model), time_limit(given.time_limit) {
  const SamplingFields sampling = sampling_fields(given);
  // An absent value stays absent, so that a setting nobody made is not turned into a 0.
  const auto narrow = [](std::optional<double> value) {
    return value ? std::optional(static_cast<float>(*value)) : std::nullopt;
  };
  temperature = narrow(sampling.temperature);
  top_p = narrow(sampling.top_p);
  frequency_penalty = narrow(sampling.frequency_penalty);
  presence_penalty = narrow(sampling.presence_penalty);
  // The fields were already left out by sampling_fields; this only tells the user why the
  // configured penalties have no effect.
  if (sampling.dropped_penalties) {
    log::warn(
        "[OpenAI] {} takes no frequency_penalty or presence_penalty: the entry's are not sent",
        model);
  }
  const Quirks quirks = quirks_of(kind.provider);
  base_url = quirks.normalizes_base_url
                 ? normalize_openai_base_url(given.base_url, quirks.default_base_url)
                 : std::string(trim(given.base_url));
  url = net::append_path(base_url, "/chat/completions");
  max_tokens_key = output_limit_key(given, url);

  // A provider that needs the rule gets a system message even when no prompt is configured, made
  // of the rule alone.
  system_prompt =
      system_message(quirks.needs_format_rule ? with_format_rule(given.system_prompt.value_or(""))
                                              : given.system_prompt);

  // The match is on part of the name, so "deepseek-reasoner" and "deepseek-r1" both count, but
  // only with a provider whose row has the DeepSeek dialect.
  const bool is_reasoner =
      quirks.dialect == Dialect::DeepSeek && contains_any(model, {"reasoner", "r1"});
  dialect = is_reasoner ? Dialect::DeepSeekReasoner : quirks.dialect;
  merges_roles = quirks.merges_roles;
  // The row is a local copy, but its brand views a string literal, so the view stays valid after
  // the constructor returns.
  brand = quirks.brand;
}

}  // namespace zelvane::providers::openai
