#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/fields.h"

namespace zelvane::api {

struct CoreConnectivityResult {
  bool success = false;
  std::uint32_t latency_ms = 0;
  std::string server_model;  // On success: the model that answered, as far as the reply tells.
  std::string error;         // Otherwise: why not.

  static constexpr auto fields() {
    using Self = CoreConnectivityResult;
    return std::tuple{field("success", &Self::success), field("latencyMs", &Self::latency_ms),
                      field("serverModel", &Self::server_model), field("error", &Self::error)};
  }
};

// Tries provider settings before they are saved, with one short request. It takes a minute at
// most, and reports every failure in its result. The first argument is ignored.
Result<CoreConnectivityResult> check_provider_connectivity(
    const std::string& ignored, const std::string& provider_id, const std::string& base_url,
    const std::string& api_key, const std::string& model_name, const Context& context);

}  // namespace zelvane::api
