/*
 * Parses the built-in TOML list of providers once, on first use, into a vector that then stays
 * unchanged, and finds a preset in it by id. Each entry is trimmed before its id is checked or
 * compared, so blank ids and repeats are judged on the trimmed text.
 */
#include "catalog/providers.h"

#include <algorithm>

#include "base/text.h"
#include "base/toml.h"
#include "catalog/built_in.h"

namespace zelvane::catalog {
namespace {

constexpr char PROVIDERS_DOCUMENT[] =
#include "catalog/ConfigProviders.toml.inc"
    ;

struct LlmProviderConfigPartial : LlmProviderConfig {
  static constexpr std::string_view NAME = "LlmProviderConfigPartial";
  static constexpr auto fields() {
    using Self = LlmProviderConfig;
    return std::tuple{field("provider_id", &Self::provider_id),
                      field("provider_protocol", &Self::provider_protocol),
                      field("provider_inc", &Self::provider_inc),
                      field("provider_brand", &Self::provider_brand),
                      field("base_url", &Self::base_url),
                      field("model_name", &Self::model_name),
                      field("api_key", &Self::api_key),
                      field("provider_desc", &Self::provider_desc),
                      field("provider_region", &Self::provider_region)};
  }
};

struct ConfigProvidersToml {
  std::vector<LlmProviderConfigPartial> llm_provider_list;

  static constexpr auto fields() {
    return std::tuple{field("llm_provider_list", &ConfigProvidersToml::llm_provider_list)};
  }
};

LlmProviderConfig provider_preset_from_entry(const LlmProviderConfigPartial& entry) {
  LlmProviderConfig preset;
  // Walks the same field list that reads the TOML, so a member added to LlmProviderConfig but not
  // listed there stays empty in every preset.
  for_each_field<LlmProviderConfigPartial>(
      [&](const auto& text) { preset.*text.member = trim(entry.*text.member); });
  // Comes after the trimming, so a description of spaces alone also gives way to the brand.
  if (preset.provider_desc.empty()) preset.provider_desc = preset.provider_brand;
  return preset;
}

}  // namespace

Result<std::vector<LlmProviderConfig>> parse_provider_catalog(std::string_view document) {
  TRY(const auto content, read_toml_text<ConfigProvidersToml>(document));
  std::vector<LlmProviderConfig> presets;
  for (const auto& entry : content.llm_provider_list) {
    LlmProviderConfig preset = provider_preset_from_entry(entry);
    if (preset.provider_id.empty()) continue;
    const auto same =
        std::ranges::find(presets, preset.provider_id, &LlmProviderConfig::provider_id);
    // A repeated id replaces the earlier preset in its place, so the order does not shift: A, B
    // and A again give the later A, then B.
    if (same == presets.end()) {
      presets.push_back(std::move(preset));
    } else {
      *same = std::move(preset);
    }
  }
  return presets;
}

const std::vector<LlmProviderConfig>& provider_presets() {
  static const auto& presets =
      keep_built_in("ConfigProviders.toml", parse_provider_catalog(PROVIDERS_DOCUMENT));
  return presets;
}

const LlmProviderConfig* provider_catalog_get(std::string_view provider_id) {
  const auto& presets = provider_presets();
  // Case counts here: " openai " matches the id "openai", but "OpenAI" does not.
  const auto found = std::ranges::find(presets, trim(provider_id), &LlmProviderConfig::provider_id);
  return found == presets.end() ? nullptr : &*found;
}

}  // namespace zelvane::catalog
