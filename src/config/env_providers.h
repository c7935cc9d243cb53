#pragma once

#include <string_view>
#include <vector>

#include "base/environment.h"
#include "config/provider_entry.h"

namespace zelvane::config {

// One entry, with an id such as "openai-env", for each provider whose key variable is set.
std::vector<RuntimeProviderConfig> env_providers(const Environment& environment);

// Whether `provider_id` is that of an environment provider, whether or not its variable is set.
bool is_env_provider_id(std::string_view provider_id);

}  // namespace zelvane::config
