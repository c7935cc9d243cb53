#pragma once

#include <cstddef>
#include <string>

#include "chat/message.h"

// Conversations as plain text, with every secret scrubbed.
namespace zelvane::agent {

// What the summariser reads: a numbered entry for each message, its texts cut short and a tool's
// result reduced to a digest. Empty when the messages say nothing.
std::string render_events(chat::HistoryView conversation, std::size_t max_digest_bytes);

// For the log: the roles, texts and reasoning, cut to 50000 bytes in all.
std::string render_messages_for_compaction(chat::HistoryView messages);

}  // namespace zelvane::agent
