#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// The providers offered out of the box. The built-in catalog is read on first use and never
// changes, so everything here is thread-safe and references into it stay valid.
namespace zelvane::catalog {

// Ends the id of a provider made from environment variables, as in "openai-env".
inline constexpr std::string_view ENV_PROVIDER_SUFFIX = "-env";

// One preset. Every text is trimmed.
struct LlmProviderConfig {
  std::string provider_id;
  std::string provider_brand;
  std::string provider_protocol;
  std::string base_url;
  std::string api_key;
  std::string model_name;
  std::string provider_desc;
  std::string provider_region;
  std::string provider_inc;
};

// Reads a document in the form of ConfigProviders.toml.
Result<std::vector<LlmProviderConfig>> parse_provider_catalog(std::string_view document);

// In the order in which a front end shows them.
const std::vector<LlmProviderConfig>& provider_presets();

// The preset with exactly this id once it is trimmed, or null.
const LlmProviderConfig* provider_catalog_get(std::string_view provider_id);

}  // namespace zelvane::catalog
