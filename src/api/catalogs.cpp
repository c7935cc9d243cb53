/*
 * Copies the built-in catalogs and the configured providers into the records that a front end
 * receives. The presets come straight from the catalog, while list_available_models loads the
 * configuration anew on each call and leaves the filtering to model_options.
 */
#include "api/catalogs.h"

#include <algorithm>

#include "base/text.h"
#include "catalog/models.h"
#include "config/app_config.h"

namespace zelvane::api {

std::vector<CoreProviderPreset> list_provider_presets() {
  std::vector<CoreProviderPreset> presets;
  for (const auto& preset : catalog::provider_presets()) presets.push_back({preset});
  return presets;
}

// Sorting by vendor must be stable to keep the ids in order within one vendor. Presets without a
// vendor come first, as an empty optional compares less than a filled one. front() requires each
// model to have at least one related name.
std::vector<CoreModelPreset> list_model_presets() {
  std::vector<CoreModelPreset> presets;
  for (const auto& [id, model] : catalog::model_catalog().presets_by_id) {
    presets.push_back({CoreModelParameters::from(model), id, model.related_model_name_list.front(),
                       model.model_note, model.provider_inc});
  }
  // They are in the order of their ids already.
  std::ranges::stable_sort(presets, {}, &CoreModelPreset::provider_inc);
  return presets;
}

std::vector<CoreModelOption> model_options(std::span<const config::RuntimeProviderConfig> entries) {
  std::vector<CoreModelOption> options;
  for (const auto& entry : entries) {
    if (!config::is_usable(entry)) continue;
    options.push_back({entry.provider_id, entry.model_id, std::string(trim(entry.model_name))});
  }
  return options;
}

Result<std::vector<CoreModelOption>> list_available_models(const Context& context) {
  TRY(const auto loaded, config::load_config(context.environment()).prefixed(config::LOAD_FAILURE));
  return model_options(loaded.providers);
}

// A window beyond 32 bits is replaced, not clamped: 5,000,000,000 gives 200000.
std::uint32_t get_model_context_window(const std::string& model_name) {
  constexpr std::uint32_t WHEN_TOO_LARGE = 200000;
  const std::uint64_t window = catalog::model_config_for(model_name).context_window;
  return std::in_range<std::uint32_t>(window) ? static_cast<std::uint32_t>(window) : WHEN_TOO_LARGE;
}

}  // namespace zelvane::api
