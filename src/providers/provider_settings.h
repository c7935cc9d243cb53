#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelvane::providers {

// What a client is built from. Nothing is checked: a bad value shows in the first request.
struct ProviderSettings {
  std::string provider_id;
  std::string protocol;
  std::string base_url;
  std::string api_key;
  std::string model;
  double temperature = 0;
  double top_p = 1;
  double frequency_penalty = 0;
  double presence_penalty = 0;
  std::optional<std::string> system_prompt;
  std::uint64_t output_max_tokens = 0;
};

}  // namespace zelvane::providers
