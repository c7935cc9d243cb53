#include "config/env_providers.h"

#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"
#include "catalog/models.h"
#include "catalog/providers.h"

namespace zelvane::config {
namespace {

struct ProviderVariables {
  std::string_view catalog_id;
  std::string_view api_key;
  std::string_view base_url;
  std::string_view model;
};

constexpr ProviderVariables PROVIDER_VARIABLES[] = {
    {"anthropic", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL"},
    {"openai", "OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_MODEL"},
    {"gemini", "GEMINI_API_KEY", "GOOGLE_GEMINI_BASE_URL", "GEMINI_MODEL"},
    {"openrouter", "OPENROUTER_API_KEY", "OPENROUTER_BASE_URL", "OPENROUTER_MODEL"}};

// The value, untrimmed, when it is text and not blank.
std::optional<std::string_view> usable(std::string_view variable, const Environment& environment) {
  const auto value = environment.get(variable);
  return value && is_valid_utf8(*value) && !is_blank(*value) ? value : std::nullopt;
}

// `ZELVANE_MODEL` is "provider id:model name", and renames the model of that provider alone.
std::optional<std::string_view> model_override(const std::string& provider_id,
                                               const Environment& environment) {
  const auto choice = usable("ZELVANE_MODEL", environment);
  if (!choice || !choice->starts_with(provider_id + ':')) return std::nullopt;
  return choice->substr(provider_id.size() + 1);
}

std::optional<RuntimeProviderConfig> env_provider(const ProviderVariables& variables,
                                                  const Environment& environment) {
  const auto api_key = usable(variables.api_key, environment);
  const auto* preset = api_key ? catalog::provider_catalog_get(variables.catalog_id) : nullptr;
  if (!preset) return std::nullopt;

  const std::string id = preset->provider_id + std::string(catalog::ENV_PROVIDER_SUFFIX);
  const std::string_view model_name =
      model_override(id, environment)
          .value_or(usable(variables.model, environment).value_or(preset->model_name));
  const catalog::LlmModelConfig model = catalog::model_config_for(model_name);

  RuntimeProviderConfig entry{model};
  entry.provider_brand = preset->provider_brand + " (Env)";
  entry.provider_protocol = preset->provider_protocol;
  entry.provider_id = id;
  entry.model_id = model.model_id;
  entry.model_name = model_name;
  entry.base_url = usable(variables.base_url, environment).value_or(preset->base_url);
  entry.api_key = *api_key;
  entry.provider_desc = preset->provider_brand + " via Environment Variable";
  return entry;
}

}  // namespace

std::vector<RuntimeProviderConfig> env_providers(const Environment& environment) {
  std::vector<RuntimeProviderConfig> entries;
  for (const ProviderVariables& variables : PROVIDER_VARIABLES) {
    if (auto entry = env_provider(variables, environment)) entries.push_back(std::move(*entry));
  }
  return entries;
}

bool is_env_provider_id(std::string_view provider_id) {
  return env_provider_variables(provider_id).has_value();
}

std::optional<EnvProviderVariables> env_provider_variables(std::string_view provider_id) {
  if (!provider_id.ends_with(catalog::ENV_PROVIDER_SUFFIX)) return std::nullopt;
  provider_id.remove_suffix(catalog::ENV_PROVIDER_SUFFIX.size());
  const auto* found =
      std::ranges::find(PROVIDER_VARIABLES, provider_id, &ProviderVariables::catalog_id);
  if (found == std::ranges::end(PROVIDER_VARIABLES)) return std::nullopt;
  return EnvProviderVariables{
      .api_key = found->api_key, .base_url = found->base_url, .model = found->model};
}

}  // namespace zelvane::config
