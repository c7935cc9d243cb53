#pragma once

#include <memory>

#include "base/json_view.h"
#include "providers/protocol.h"

// Reads Ollama's replies. A stream has one JSON object to a line, each shaped like a whole reply.
// Ollama gives its calls no ids, so they are named "call_0", "call_1" and so on.
namespace zelvane::providers::ollama {

// Fails for a reply that holds an error.
Result<chat::ChatResponse> ollama_reply_to_chat_response(JsonView reply);

std::unique_ptr<StreamMapper> make_stream_mapper();

}  // namespace zelvane::providers::ollama
