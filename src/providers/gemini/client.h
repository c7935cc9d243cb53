#pragma once

#include <memory>

#include "providers/protocol.h"
#include "providers/provider_settings.h"

namespace zelvane::providers::gemini {

// The client of the Gemini generateContent protocol.
std::unique_ptr<ProviderClient> make_client(ProviderSettings settings);

}  // namespace zelvane::providers::gemini
