#pragma once

#include "base/json_fwd.h"
#include "chat/message.h"

namespace zelvane::providers::gemini {

// Writes the conversation without its system messages as a list of contents in the order Gemini
// takes from any history: a user's turn first, the answers to the parallel calls of a turn
// together, and neighbouring replies as one turn. A call renamed for Gemini takes none of
// `tool_names`.
void write_gemini_contents(chat::HistoryView messages, std::span<const std::string> tool_names,
                           JsonWriter& out);

}  // namespace zelvane::providers::gemini
