#pragma once

#include <vector>

#include "chat/message.h"
#include "providers/anthropic/messages_request.h"
#include "providers/tool_definitions.h"

namespace zelvane::providers::anthropic {

// The conversation without its system messages, as messages that begin with the user's and
// alternate. With `prompt_caching` the user's last message is marked, if it ends in text. The
// result borrows from `messages`. A call renamed for the protocol takes none of `tool_names`; the
// arguments of a call of a tool in `keys` (which may be null) take the keys it is offered by.
std::vector<MessageParam> to_anthropic_history(chat::HistoryView messages,
                                               std::span<const std::string> tool_names,
                                               std::shared_ptr<const OfferedKeys> keys,
                                               bool prompt_caching);

}  // namespace zelvane::providers::anthropic
