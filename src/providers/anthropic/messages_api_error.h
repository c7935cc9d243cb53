#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace zelvane::providers::anthropic {

// A failure of the official endpoint.
struct MessagesApiError {
  enum class Type {
    Http,
    Json,
    Api,
    RateLimit,
    InvalidRequest,
    Authentication,
    Server,
    Network,
    StreamParse,
  };

  Type type;
  Error cause;                               // The provider's own words, or the failure underneath.
  int status = 0;                            // For Api and Server.
  std::optional<std::uint64_t> retry_after;  // For RateLimit, in seconds.
  std::string error_type;                    // For Api, when the body names one.

  // The display text, as an error of the cause's kind. An Api error names its type, which tells
  // the user what the provider objected to.
  Error to_error() const;
};

}  // namespace zelvane::providers::anthropic
