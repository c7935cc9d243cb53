#pragma once

#include <string>
#include <string_view>

#include "providers/protocol.h"
#include "providers/provider_settings.h"

// The requests of the Ollama chat protocol.
namespace zelvane::providers::ollama {

// A blank base URL stands for the server on this machine.
std::string ollama_chat_url(std::string_view base_url);

// The sampling options and the output limit are fixed; those of `settings` are not used.
std::string write_ollama_request(const ProviderSettings& settings, const ChatRequest& request,
                                 bool stream);

}  // namespace zelvane::providers::ollama
