#pragma once

#include <string>
#include <string_view>

#include "providers/protocol.h"
#include "providers/provider_settings.h"

// The requests of the Gemini generateContent protocol.
namespace zelvane::providers::gemini {

// The address of `method`, such as "generateContent", for this model. A blank base URL stands for
// the official endpoint.
Result<std::string> gemini_method_url(std::string_view base_url, std::string_view model,
                                      std::string_view method);

// Where the service lists its models.
Result<std::string> gemini_models_url(std::string_view base_url);

// Writes the body, which is the same streamed and whole, and logs it. Fails for a tool that lacks
// its name or its description.
Result<std::string> write_gemini_request(const ProviderSettings& settings,
                                         const ChatRequest& request);

}  // namespace zelvane::providers::gemini
