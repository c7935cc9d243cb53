/*
 * Declares the records for presets and configured models, along with the functions that list them.
 * Each record has a fields() table that pairs the outward camelCase keys with its members, so a
 * member stays out of that table until it is added there by hand.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/model_parameters.h"
#include "base/context.h"
#include "catalog/providers.h"
#include "config/provider_entry.h"

// What a front end can offer: the built-in presets, and the models that are configured.
namespace zelvane::api {

// Adds no data to the catalog's type, only the table of keys. That lets list_provider_presets
// build one from a catalog entry alone.
struct CoreProviderPreset : catalog::LlmProviderConfig {
  static constexpr auto fields() {
    using Self = CoreProviderPreset;
    return std::tuple{field("providerId", &Self::provider_id),
                      field("providerBrand", &Self::provider_brand),
                      field("providerProtocol", &Self::provider_protocol),
                      field("providerRegion", &Self::provider_region),
                      field("baseUrl", &Self::base_url),
                      field("apiKey", &Self::api_key),
                      field("modelName", &Self::model_name),
                      field("providerDesc", &Self::provider_desc)};
  }
};

// list_model_presets fills this by position: the base first, then the members in the order below.
// model_id and model_name are both strings, so swapping them here would still compile and exchange
// their values.
struct CoreModelPreset : CoreModelParameters {
  std::string model_id;
  std::string model_name;
  std::optional<std::string> model_note;
  std::optional<std::string> provider_inc;

  static constexpr auto fields() {
    using Self = CoreModelPreset;
    // Joins both tables into one flat tuple, so the parameters stand beside modelId rather than in
    // an object of their own.
    return std::tuple_cat(
        std::tuple{field("modelId", &Self::model_id), field("modelName", &Self::model_name),
                   field("modelNote", &Self::model_note),
                   field("providerInc", &Self::provider_inc)},
        CoreModelParameters::fields());
  }
};

struct CoreModelOption {
  std::string provider;
  std::string model_id;  // Empty when the entry has none.
  // Trimmed by model_options, unlike the two ids, which are passed on as configured.
  std::string model;

  static constexpr auto fields() {
    using Self = CoreModelOption;
    return std::tuple{field("provider", &Self::provider), field("modelId", &Self::model_id),
                      field("model", &Self::model)};
  }
};

std::vector<CoreProviderPreset> list_provider_presets();
// By vendor, then by id.
std::vector<CoreModelPreset> list_model_presets();
// One for each usable entry, in their order.
std::vector<CoreModelOption> model_options(std::span<const config::RuntimeProviderConfig> entries);
Result<std::vector<CoreModelOption>> list_available_models(const Context& context);
std::uint32_t get_model_context_window(const std::string& model_name);

}  // namespace zelvane::api
