#pragma once

#include <string>
#include <string_view>

namespace zelvane::providers::anthropic {

inline constexpr std::string_view ANTHROPIC_OFFICIAL_ORIGIN = "https://api.anthropic.com";
inline constexpr char ANTHROPIC_VERSION[] = "2023-06-01";

// MiniMax serves this protocol under "/anthropic". Other hosts are taken at their word.
std::string minimax_anthropic_base_url(std::string_view base_url);

// The address of `endpoint` ("messages", "models") under "/v1", adding whatever `base_url` lacks of
// it; a base may end in "/v1/messages" too.
std::string anthropic_api_url(std::string_view base_url, std::string_view endpoint);

// Whether `base_url` is exactly `official_origin`, but for slashes at its end.
bool is_official_base_url(std::string_view base_url, std::string_view official_origin);

// Whether `base_url` leads to the host of `official_origin`, however it is written.
bool is_on_official_host(std::string_view base_url, std::string_view official_origin);

}  // namespace zelvane::providers::anthropic
