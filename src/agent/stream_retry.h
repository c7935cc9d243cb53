#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace zelvane::agent {

struct StreamRetry {
  std::string_view category;  // For the user: "rate limited", "network error" and so on.
  std::chrono::milliseconds delay;
};

// When to try again a model call that could not be started; nothing when no retry can fix its
// failure. `earlier_retries` counts those of the same call.
std::optional<StreamRetry> plan_stream_retry(const Error& error, int earlier_retries);

}  // namespace zelvane::agent
