#pragma once

#include <memory>

#include "base/json_view.h"
#include "providers/protocol.h"

// Reads Gemini's responses. A stream is a series of them, each shaped like a whole one. Only the
// first candidate counts, and its calls have no ids.
namespace zelvane::providers::gemini {

// Fails for a response that holds an error or a blocked prompt in place of an answer.
Result<chat::ChatResponse> gemini_response_to_chat_response(JsonView response);

std::unique_ptr<StreamMapper> make_stream_mapper();

}  // namespace zelvane::providers::gemini
