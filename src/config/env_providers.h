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

// The variables that set an environment provider's key, address and model, such as
// "OPENAI_API_KEY", "OPENAI_BASE_URL" and "OPENAI_MODEL", for what is said about them; none for
// any other provider id.
struct EnvProviderVariables {
  std::string_view api_key;
  std::string_view base_url;
  std::string_view model;
};
std::optional<EnvProviderVariables> env_provider_variables(std::string_view provider_id);

}  // namespace zelvane::config
