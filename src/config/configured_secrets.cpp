#include "config/configured_secrets.h"

#include <algorithm>

#include "base/secrets.h"
#include "base/text.h"
#include "config/masking.h"
#include "net/url.h"

namespace zelvane::config {
namespace {

void add_words(std::string_view secret, std::vector<std::string>& secrets) {
  for (const std::string_view word : split_words(secret)) secrets.emplace_back(word);
}

void add_both_forms(std::string_view encoded, std::vector<std::string>& secrets) {
  add_words(encoded, secrets);
  add_words(net::percent_decode(encoded), secrets);
}

// The password of each address that stands in `text`, and the secret query values of `text` when
// it is an address, in both forms.
void add_address_secrets(std::string_view text, std::vector<std::string>& secrets) {
  for (const std::string_view password : address_passwords(text)) add_both_forms(password, secrets);
  const auto url = net::Url::parse(trim(text));
  if (!url || !url->query) return;
  for (const std::string_view parameter : split(*url->query, '&')) {
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos && is_secret_name(parameter.substr(0, equals))) {
      add_both_forms(parameter.substr(equals + 1), secrets);
    }
  }
}

void add_entry_secrets(const RuntimeProviderConfig& entry, std::vector<std::string>& secrets) {
  add_words(entry.api_key, secrets);
  add_address_secrets(entry.base_url, secrets);
}

}  // namespace

std::vector<std::string> server_secrets(const McpServerConfig& server) {
  std::vector<std::string> secrets;
  for (const auto* entries : {&server.env, &server.headers}) {
    for (const auto& [name, value] : *entries) {
      if (is_secret_name(name)) add_words(value, secrets);
      // An address under any name may carry a password, as DATABASE_URL does.
      add_address_secrets(value, secrets);
    }
  }
  for (const std::string& argument : server.args) add_address_secrets(argument, secrets);
  add_address_secrets(server.mcp_url, secrets);
  std::ranges::sort(secrets, std::greater(), &std::string::size);
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  return secrets;
}

void remember_server_secrets(const McpServerConfig& server) {
  remember_secrets(server_secrets(server));
}

void remember_key(std::string_view key) {
  std::vector<std::string> words;
  add_words(key, words);
  remember_secrets(words);
}

void remember_configured_secrets(const AppConfig& config, const UserOverrideConfig& user_file) {
  std::vector<std::string> secrets;
  for (const RuntimeProviderConfig& entry : config.providers) add_entry_secrets(entry, secrets);
  for (const RuntimeProviderConfig& entry :
       user_file.providers.value_or(std::vector<RuntimeProviderConfig>())) {
    add_entry_secrets(entry, secrets);
  }
  for (const auto& [name, server] : config.mcp_servers) {
    std::ranges::move(server_secrets(server), std::back_inserter(secrets));
  }
  remember_secrets(secrets);
}

}  // namespace zelvane::config
