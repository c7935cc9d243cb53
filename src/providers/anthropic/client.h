#pragma once

#include <memory>

#include "providers/anthropic/endpoints.h"
#include "providers/client_kind.h"
#include "providers/protocol.h"
#include "providers/provider_settings.h"

namespace zelvane::providers::anthropic {

// The client of one of the seven kinds that speak the Messages protocol. A base URL equal to
// `official_origin` is taken for the official endpoint.
std::unique_ptr<ProviderClient> make_client(
    ProviderKind kind, ProviderSettings settings,
    std::string_view official_origin = ANTHROPIC_OFFICIAL_ORIGIN);

}  // namespace zelvane::providers::anthropic
