#pragma once

#include "providers/anthropic/messages_request.h"
#include "providers/protocol.h"
#include "providers/provider_settings.h"

namespace zelvane::providers::anthropic {

struct RequestStyle {
  bool prompt_caching = false;  // Marks the system text and the user's last words for the cache.
  // The official host refuses members that it does not know.
  bool official_host = false;
};

// Leaves `stream` unset. The result borrows from the history and the tools of `request`.
Result<MessagesRequest> to_anthropic_request(const ProviderSettings& settings, RequestStyle style,
                                             const ChatRequest& request);

}  // namespace zelvane::providers::anthropic
