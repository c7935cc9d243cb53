/*
 * Words a MessagesApiError for display by putting a prefix that depends on its type before the
 * cause.
 */
#include "providers/anthropic/messages_api_error.h"

#include "base/optional_text.h"

namespace zelvane::providers::anthropic {

Error MessagesApiError::to_error() const {
  switch (type) {
    case Type::Http:
      return cause.prefixed("HTTP request failed");
    case Type::Json:
      return cause.prefixed("JSON parse error");
    case Type::Api:
      // The type is put on first and the status second, so the status stands outermost: "API error
      // (400)", then "invalid_request_error", then the provider's message.
      return (error_type.empty() ? cause : cause.prefixed(error_type))
          .prefixed(fmt::format("API error ({})", status));
    case Type::RateLimit:
      // Shows the wait alone; the provider's own words in `cause` are not part of this text.
      return Error("Rate limit exceeded. Retry after: " + optional_text(retry_after));
    case Type::InvalidRequest:
      return cause.prefixed("Invalid request");
    case Type::Authentication:
      return cause.prefixed("Authentication failed");
    case Type::Server:
      return cause.prefixed(fmt::format("Server error ({})", status));
    case Type::Network:
      return cause.prefixed("Network error");
    // Leaves the switch for the return below, which also gives the function a result on its last
    // path.
    case Type::StreamParse:
      break;
  }
  return cause.prefixed("Stream parsing error");
}

}  // namespace zelvane::providers::anthropic
