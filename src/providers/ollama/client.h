#pragma once

#include <memory>

#include "providers/protocol.h"
#include "providers/provider_settings.h"

namespace zelvane::providers::ollama {

// The client of the Ollama chat protocol. It never sends the API key.
std::unique_ptr<ProviderClient> make_client(const ProviderSettings& settings);

}  // namespace zelvane::providers::ollama
