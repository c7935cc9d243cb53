#pragma once

#include <vector>

#include "net/http.h"
#include "providers/openai/settings.h"
#include "providers/protocol.h"

namespace zelvane::providers::openai {

// The tool definitions as chat-completions functions, each schema in the form the protocol takes.
Result<std::string> encode_function_tools(JsonView definitions);

// The chat-completions request, ready to be sent. Only a tool definition can make it fail.
// Within the running turn (`ChatRequest::reasoning_since`), the assistant messages whose calls came
// with reasoning take it back, under the member it came under, as the services that think aloud
// want; the calls of earlier turns, and calls that the model wrote as text, go without.
Result<net::HttpRequest> build_openai_request(const OpenAiClientSettings& settings,
                                              const ChatRequest& request, Delivery delivery);

// The members under which that request sends reasoning back; none where it sends none.
std::vector<chat::ReasoningField> reasoning_sent(const OpenAiClientSettings& settings,
                                                 const ChatRequest& request);

}  // namespace zelvane::providers::openai
