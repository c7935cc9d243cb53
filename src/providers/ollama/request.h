#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "providers/protocol.h"

// The requests of the Ollama chat protocol.
namespace zelvane::providers::ollama {

// The output that every request asks for, whatever the engine would allow it.
inline constexpr std::uint64_t NUM_PREDICT = 2048;

// The address of `path` ("/api/chat") on the server at `base_url`. A blank base URL stands for the
// server on this machine.
std::string ollama_url(std::string_view base_url, std::string_view path);

// The sampling options and the output limit are fixed; `context_window` is sent as the window the
// server gives the model, unless it is 0. `system_prompt` may be null.
std::string write_ollama_request(std::string_view model, const chat::MessagePtr& system_prompt,
                                 std::uint32_t context_window, const ChatRequest& request,
                                 Delivery delivery);

}  // namespace zelvane::providers::ollama
