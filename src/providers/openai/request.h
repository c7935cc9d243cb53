#pragma once

#include "net/http.h"
#include "providers/openai/settings.h"
#include "providers/protocol.h"

namespace zelvane::providers::openai {

// The tool definitions as chat-completions functions, each schema in the form the protocol takes.
Result<std::string> encode_function_tools(JsonView definitions);

// The chat-completions request, ready to be sent. Only a tool definition can make it fail.
Result<net::HttpRequest> build_openai_request(const OpenAiClientSettings& settings,
                                              const ChatRequest& request, Delivery delivery);

}  // namespace zelvane::providers::openai
