#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "net/http.h"
#include "providers/anthropic/messages_response.h"

namespace zelvane::providers::anthropic {

// Posts to the official Messages endpoint, and words each failure as a MessagesApiError.
// Nothing is retried, and only a wait to connect or a silence longer than `time_limit` times out.
// Immutable, so any thread may call it.
class MessagesApiClient {
 public:
  MessagesApiClient(std::string_view origin, std::string api_key, Duration time_limit);

  Result<MessagesResponse> create_message(std::string body, const Context& context) const;
  // The response of an accepted request, its events still unread.
  Result<net::HttpResponse> create_message_stream(std::string body, const Context& context) const;

 private:
  Result<net::HttpResponse> post(std::string body, const Context& context) const;

  std::string url_;
  std::string api_key_;
  Duration time_limit_;
};

}  // namespace zelvane::providers::anthropic
