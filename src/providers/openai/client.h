#pragma once

#include <memory>

#include "providers/client_kind.h"
#include "providers/protocol.h"
#include "providers/provider_settings.h"

namespace zelvane::providers::openai {

// The client of one of the sixteen kinds that speak the OpenAI chat-completions protocol.
std::unique_ptr<ProviderClient> make_client(const ClientKind& kind,
                                            const ProviderSettings& settings);

}  // namespace zelvane::providers::openai
