#include "mcp/credentials.h"

#include <algorithm>

#include "base/json.h"
#include "base/secrets.h"
#include "base/text.h"
#include "config/masking.h"
#include "net/url.h"

namespace zelvane::mcp {

Credentials::Credentials(const config::McpServerConfig& server) {
  for (const auto* entries : {&server.env, &server.headers}) {
    for (const auto& [name, value] : *entries) {
      if (config::is_secret_key(name)) add(value);
    }
  }
  add_from_url(server.mcp_url);
  std::ranges::sort(secrets_, std::greater(), &std::string::size);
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

// Word by word, since a token may be quoted without the "Bearer" before it. Every log hides them
// from now on, as a tool's result or the model may quote them.
void Credentials::add(std::string_view secret) {
  for (const std::string_view word : split_words(secret)) {
    secrets_.emplace_back(word);
    remember_secret(word);
  }
}

void Credentials::add_from_url(std::string_view text) {
  const auto url = net::Url::parse(text);
  if (!url) return;
  const auto add_both_forms = [&](std::string_view encoded) {
    add(encoded);
    add(net::percent_decode(encoded));
  };
  add_both_forms(url->password);
  if (!url->query) return;
  for (const std::string_view parameter : split(*url->query, '&')) {
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos && config::is_secret_key(parameter.substr(0, equals))) {
      add_both_forms(parameter.substr(equals + 1));
    }
  }
}

}  // namespace zelvane::mcp
