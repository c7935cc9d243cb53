/*
 * Finds or builds the handle through which an agent talks to a provider's model. A cached handle
 * is returned at once if its system prompt matches. Otherwise a configured entry is looked up, its
 * values are merged with the catalog's defaults into settings, and the handle built from them
 * replaces the cached one. The context window has its own function, because the settings are not
 * its only user.
 */
#include "providers/handle_cache.h"

#include <algorithm>
#include <cmath>

#include "base/saturating.h"
#include "catalog/models.h"
#include "providers/client_kind.h"

namespace zelvane::providers {
namespace {

using config::RuntimeProviderConfig;

// The predicate holds views, so the two names must outlive it.
auto is_entry_of(std::string_view provider_id, std::string_view model_name) {
  return [=](const RuntimeProviderConfig& entry) {
    return entry.provider_id == provider_id && entry.model_name == model_name;
  };
}

// A value that no provider would take gives way to the default.
ProviderSettings settings_of(const RuntimeProviderConfig& entry, const std::string& model,
                             const std::optional<std::string>& system_prompt) {
  const catalog::ModelParameters& defaults = catalog::model_defaults();
  // Infinity would pass the lower bounds below, so it has to be caught before them. The penalties
  // get this check alone, as they may be negative.
  const auto finite_or = [](double value, double fallback) {
    return std::isfinite(value) ? value : fallback;
  };
  const double temperature = finite_or(entry.temperature, defaults.temperature);
  const double top_p = finite_or(entry.top_p, defaults.top_p);
  // Zero is a valid temperature but not a valid top_p: entries of 0 and 0 give a temperature of 0
  // and the default top_p. There is no upper bound here.
  return {.provider_id = entry.provider_id,
          .protocol = entry.provider_protocol,
          .base_url = entry.base_url,
          .api_key = entry.api_key,
          .model = model,
          // The entry that stands in for a model of its provider without one says nothing of it.
          .model_id = entry.model_name == model ? entry.model_id : std::string(),
          .temperature = temperature >= 0 ? temperature : defaults.temperature,
          .top_p = top_p > 0 ? top_p : defaults.top_p,
          .frequency_penalty = finite_or(entry.frequency_penalty, defaults.frequency_penalty),
          .presence_penalty = finite_or(entry.presence_penalty, defaults.presence_penalty),
          .system_prompt = system_prompt,
          .context_window = context_window_of(&entry, model),
          .output_max_tokens = catalog::output_within_window(
              entry.output_max_tokens != 0 ? entry.output_max_tokens : defaults.output_max_tokens,
              entry.context_window)};
}

}  // namespace

std::uint32_t context_window_of(const RuntimeProviderConfig* entry, std::string_view model) {
  // An entry found only by its provider describes another model, so its window says nothing of
  // this one. Zero means that the entry names no window.
  const bool own = entry && entry->model_name == model && entry->context_window != 0;
  const auto window = saturating_cast<std::uint32_t>(
      own ? entry->context_window : catalog::context_window_for_model(model));
  const bool local =
      entry && choose_client_kind(entry->provider_id, entry->provider_protocol).family ==
                   ClientFamily::Ollama;
  if (!local) return window;
  // A window that stands in the entry without `window_given` is capped too. For an Ollama model
  // with 131072 in the catalog the result is 32768, but a 131072 that the user gave stays.
  return own && entry->window_given ? window : std::min(window, LOCAL_WINDOW_CAP);
}

// The result points into `providers`, so it is valid only as long as that storage is.
const RuntimeProviderConfig* find_entry(std::span<const RuntimeProviderConfig> providers,
                                        std::string_view provider_id, std::string_view model_name) {
  auto found = std::ranges::find_if(providers, is_entry_of(provider_id, model_name));
  if (found == providers.end()) {
    found = std::ranges::find(providers, provider_id, &RuntimeProviderConfig::provider_id);
  }
  return found == providers.end() ? nullptr : &*found;
}

Result<ProviderHandlePtr> provider_handle_cache_get(
    ProviderHandleCache& cache, const std::string& provider_id, const std::string& model_name,
    std::span<const RuntimeProviderConfig> providers,
    const std::optional<std::string>& system_prompt) {
  const std::pair key(provider_id, model_name);
  const auto cached = cache.find(key);
  // A hit skips the checks below, and the entries are not compared with those the handle was built
  // from. Each pair has one place, so alternating between two prompts rebuilds the handle each
  // time.
  if (cached != cache.end() && cached->second->settings().system_prompt == system_prompt) {
    return cached->second;
  }
  const RuntimeProviderConfig* entry = find_entry(providers, provider_id, model_name);
  if (!entry) return fail("Provider/model not configured: {}:{}", provider_id, model_name);
  // Only exact matches count: several entries of one provider for other models are no duplicates,
  // and a model without an entry passes with a count of 0.
  if (std::ranges::count_if(providers, is_entry_of(provider_id, model_name)) > 1) {
    return fail("Duplicate provider config for {}:{}", provider_id, model_name);
  }
  return cache[key] = build_provider_handle(settings_of(*entry, model_name, system_prompt));
}

}  // namespace zelvane::providers
