/*
 * Finds the provider entry for a session, by saved names, saved ids or the user's default, and
 * carries a change of model through the agent, the session's state, the runtime config and the
 * store. The entries it returns are pointers into the given config, which must outlive them. A
 * null means that no entry fits.
 */
#include "session/model_choice.h"

#include <algorithm>

#include "base/text.h"
#include "catalog/models.h"

namespace zelvane::session {
namespace {

using config::RuntimeProviderConfig;
using OptionalText = std::optional<std::string>;

// An absent provider id or model name equals no entry's, so such a search ends in null.
const RuntimeProviderConfig* entry_by_name(const config::AppConfig& config,
                                           const OptionalText& provider_id,
                                           const OptionalText& model_name) {
  const auto found = std::ranges::find_if(config.providers, [&](const auto& entry) {
    return entry.provider_id == provider_id && entry.model_name == model_name;
  });
  return found == config.providers.end() ? nullptr : &*found;
}

const RuntimeProviderConfig* entry_by_id(const config::AppConfig& config,
                                         const OptionalText& provider_id,
                                         const OptionalText& model_id) {
  // Both are dereferenced below, so half a pair counts as no choice.
  if (!provider_id || !model_id) return nullptr;
  return config::find_provider_config(config.providers, *provider_id, *model_id);
}

// The id that the user's entry gives this model, which may differ from the catalog's.
OptionalText configured_model_id(const CachedModelInfo& model, const Environment& environment) {
  // Reads the config afresh. If that fails, or no entry has this model, the result is empty and
  // the caller keeps the catalog's id.
  const auto config = config::load_config(environment);
  const auto* entry =
      config ? entry_by_name(*config, model.provider_id, model.model_name) : nullptr;
  // A blank id in the entry counts as none.
  return entry ? non_blank(entry->model_id) : std::nullopt;
}

}  // namespace

const RuntimeProviderConfig* default_entry(const config::AppConfig& config) {
  const config::RuntimeConfig& runtime = config.runtime;
  if (const auto* entry =
          entry_by_id(config, runtime.default_provider_id, runtime.default_model_id)) {
    return entry;
  }
  // The emptiness test must come first, since front() of an empty vector is undefined. Later
  // entries are not tried, even if the first is not usable.
  const bool usable = !config.providers.empty() && config::is_usable(config.providers.front());
  return usable ? &config.providers.front() : nullptr;
}

const RuntimeProviderConfig* entry_to_resume(const store::SessionSettings& saved,
                                             const config::AppConfig& config) {
  // The name is tried before the id. The id still finds an entry whose model name has changed
  // since the session was saved.
  if (const auto* entry = entry_by_name(config, saved.provider_id, saved.model_name)) return entry;
  if (const auto* entry = entry_by_id(config, saved.provider_id, saved.model_id)) return entry;
  return default_entry(config);
}

// The model id comes from the catalog and is empty when the catalog relates none to the agent's
// model.
CachedModelInfo describe_model(const agent::Agent& agent) {
  return {.base_url = agent.lookup_base_url(),
          .provider_id = agent.provider_id(),
          .model_id = catalog::related_model_id(agent.model()).value_or(""),
          .model_name = agent.model()};
}

Result<void> set_session_model(const AgentLease& lease, const std::string& provider_id,
                               const std::string& model_name, const Context& context) {
  // The switch comes first, so a model that the agent refuses leaves the session's state, the
  // default and the store as they were.
  TRY(lease.agent().switch_model(provider_id, model_name));
  CachedModelInfo model = describe_model(lease.agent());
  // The user's own id goes before the catalog's, both in the session's state and in the default
  // saved below.
  model.model_id = configured_model_id(model, context.environment()).value_or(model.model_id);
  lease.session().state()->model_info = model;

  const auto make_default = [&](config::RuntimeConfig& runtime) {
    runtime.default_provider_id = provider_id;
    runtime.default_model_id = config::effective_model_id(model.model_id, model_name);
  };
  // If this write fails, the function returns before the snapshot is saved, though the agent and
  // the state already have the new model.
  TRY(config::update_runtime_config(make_default, context.environment()));
  return lease.session().persist_snapshot(lease.agent().history(), context);
}

}  // namespace zelvane::session
