#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "config/provider_entry.h"

namespace zelvane::config {

// One entry, with an id such as "openai-env", for each provider whose key variable is set.
std::vector<RuntimeProviderConfig> env_providers(const Environment& environment);

// Whether `provider_id` is that of an environment provider, whether or not its variable is set.
bool is_env_provider_id(std::string_view provider_id);

// The variable that chooses the model of that environment provider, such as "OPENAI_MODEL"; nothing
// for another id.
std::optional<std::string_view> env_model_variable(std::string_view provider_id);

}  // namespace zelvane::config
