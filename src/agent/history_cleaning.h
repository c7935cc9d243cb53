#pragma once

#include "chat/message.h"

namespace zelvane::agent {

// Leaves out what a provider would refuse: empty replies, tool results that answer no call of the
// reply before them, and unanswered calls at the end.
chat::History clean_message_history(chat::HistoryView messages);

// Older histories hold a tool's result in a user message, as "ToolResultJSON:" and a wrapper
// object. Gives such a message in the form that providers are sent, and any other unchanged.
chat::MessagePtr upgrade_legacy_tool_result(chat::MessagePtr message);

}  // namespace zelvane::agent
