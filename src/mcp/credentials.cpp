#include "mcp/credentials.h"

#include "base/json.h"
#include "config/configured_secrets.h"
#include "config/masking.h"

namespace zelvane::mcp {

Credentials::Credentials(const config::McpServerConfig& server)
    : secrets_(config::server_secrets(server)) {
  // Every scrub hides them from now on, as a tool's result or the model may quote them.
  config::remember_server_secrets(server);
}

std::string Credentials::hidden_in(std::string text) const {
  for (const std::string& secret : secrets_) text = config::hide_secret(text, secret);
  return text;
}

void Credentials::hide_in(Json& value) const {
  if (auto* text = value.get_ptr<Json::string_t*>()) {
    *text = hidden_in(std::move(*text));
  } else if (value.is_structured()) {
    for (Json& part : value) hide_in(part);
  }
}

}  // namespace zelvane::mcp
