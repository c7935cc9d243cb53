#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace zelvane::agent {

struct StreamRetry {
  std::string_view category;  // For the user: "rate limited", "network error" and so on.
  std::chrono::milliseconds delay;
};

// Whether the provider refused the request itself, so that sending it again cannot help.
bool is_invalid_request(std::string_view message);

// When to try again a model call that could not be started, judging by its error message; nothing
// when the request itself was refused. `earlier_retries` counts those of the same call.
std::optional<StreamRetry> plan_stream_retry(std::string_view message, int earlier_retries);

}  // namespace zelvane::agent
