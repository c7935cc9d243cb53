/*
 * Loads the configuration, masks its secrets and writes the result as one JSON object.
 * prepare_for_display has to run before the writer, which outputs the values as it finds them. The
 * masking changes only the configuration loaded for this call.
 */
#include "api/config_view.h"

#include <cstdio>

#include "base/build_info.h"
#include "base/record.h"
#include "config/app_config.h"
#include "config/masking.h"

namespace zelvane::api {
namespace {

void prepare_for_display(config::AppConfig& shown) {
  for (auto& provider : shown.providers) {
    provider.api_key = config::mask_secret_value(provider.api_key);
    provider.base_url = config::mask_url_query_secrets(provider.base_url);
  }
  for (auto& [name, server] : shown.mcp_servers) {
    server.is_explicit = true;
    // The entries are masked first as secrets; the loop below then goes over the resulting values
    // again for passwords inside addresses.
    server.env = config::mask_secret_entries(std::move(server.env));
    server.headers = config::mask_secret_entries(std::move(server.headers));
    server.mcp_url = config::mask_url_query_secrets(server.mcp_url);
    // An address may stand anywhere, as DATABASE_URL or an argument does.
    for (auto* entries : {&server.env, &server.headers}) {
      for (auto& entry : *entries) entry.second = config::mask_address_passwords(entry.second);
    }
    for (std::string& argument : server.args) argument = config::mask_address_passwords(argument);
  }
}

}  // namespace

std::string get_app_config(const Context& context) {
  auto shown = config::load_config(context.environment()).prefixed(config::LOAD_FAILURE);
  if (!shown) {
    // The caller receives only "{}", so the reason for the failure goes to stderr.
    std::fputs((shown.error().message() + '\n').c_str(), stderr);
    return "{}";
  }
  prepare_for_display(*shown);
  // default_provider_id is read from the runtime settings but also written as a member of its own
  // at the top level.
  return JsonWriter()
      .begin_object()
      .member("version", APP_VERSION)
      .member("runtime", shown->runtime)
      .member("code_highlight_theme", shown->code_highlight_theme)
      .member("code_diff_theme", shown->code_diff_theme)
      .member("providers", shown->providers)
      .member("default_provider_id", shown->runtime.default_provider_id)
      .member("mcp_servers", shown->mcp_servers)
      .end_object()
      .take();
}

}  // namespace zelvane::api
