#pragma once

#include "base/json_fwd.h"
#include "chat/message.h"

namespace zelvane::providers::gemini {

// Writes the conversation without its system messages as a list of contents, one for each message.
// Only tool results that follow each other share one: Gemini wants the answers to the parallel
// calls of a turn together.
void write_gemini_contents(chat::HistoryView messages, JsonWriter& out);

}  // namespace zelvane::providers::gemini
