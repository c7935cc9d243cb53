#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "config/provider_entry.h"
#include "providers/provider_handle.h"

namespace zelvane::providers {

// The handles that one agent has built, by provider id and model name. A handle outlives changes
// to its entry, so whoever replaces the provider entries must clear the cache. Not thread-safe.
using ProviderHandleCache = std::map<std::pair<std::string, std::string>, ProviderHandlePtr>;

// The first entry of this provider and model name, else the provider's first, else null.
const config::RuntimeProviderConfig* find_entry(
    std::span<const config::RuntimeProviderConfig> providers, std::string_view provider_id,
    std::string_view model_name);

// A server on the user's own machine is given a window no larger than this where the entry names
// none: the catalog's window is the model's, and a local machine rarely holds that much.
inline constexpr std::uint32_t LOCAL_WINDOW_CAP = 32768;

// The context window that the engine budgets and compacts with for `model` of `entry` (which may
// be null), and that a request names where its protocol lets the client choose one: the entry's
// for this model, else the catalog's. For Ollama the catalog's is cut to LOCAL_WINDOW_CAP; a
// window that the user gave the entry is taken as it is.
std::uint32_t context_window_of(const config::RuntimeProviderConfig* entry, std::string_view model);

// The cached handle if it has this system prompt; otherwise a new one, built from what `find_entry`
// gives, which takes its place in the cache. A pair that has two entries is refused.
Result<ProviderHandlePtr> provider_handle_cache_get(
    ProviderHandleCache& cache, const std::string& provider_id, const std::string& model_name,
    std::span<const config::RuntimeProviderConfig> providers,
    const std::optional<std::string>& system_prompt);

}  // namespace zelvane::providers
