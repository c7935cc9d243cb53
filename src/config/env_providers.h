#pragma once

#include <vector>

#include "base/environment.h"
#include "config/provider_entry.h"

namespace zelvane::config {

// One entry, with an id such as "openai-env", for each provider whose key variable is set.
std::vector<RuntimeProviderConfig> env_providers(const Environment& environment);

}  // namespace zelvane::config
