#include "update/welcome.h"

#include <algorithm>
#include <mutex>

#include "base/build_info.h"
#include "base/log.h"
#include "base/record.h"
#include "base/utf8.h"
#include "config/app_config.h"
#include "config/device_id.h"
#include "net/http.h"
#include "net/url.h"
#include "update/version.h"
#include "update/web_service.h"

namespace zelvane::update {
namespace {

constexpr std::size_t BODY_HEAD_CHARS = 240;
constexpr int SSL_HANDSHAKE_FAILED = 525;

struct WelcomeCache {
  std::mutex mutex;
  std::shared_ptr<const WelcomeMsg> message;  // Guarded by mutex.
};

WelcomeCache& welcome_cache() {
  static auto& cache = *new WelcomeCache;
  return cache;
}

Result<std::string> welcome_url(const config::AppConfig& config) {
  const auto api = config.builtin->zelvane_api.value_or(config::ZelvaneApiConfig());
  const std::string_view endpoint = unwrap_address(api.welcome_api);
  if (!is_https(endpoint)) {
    return fail("Security error: welcome_api must use HTTPS. Got: {}", endpoint);
  }
  return net::append_path(endpoint, "?" + cache_buster());
}

net::Headers identification_headers(const config::RuntimeConfig& settings, const Context& context) {
  net::Headers headers = {{"Accept", "application/json"},
                          {"X-OS-Version", fmt::format("{} {}", TARGET_OS, TARGET_ARCH)},
                          {"X-Zelvane-Version", std::string(APP_VERSION)},
                          {"X-Device-ID", config::load_device_id(context.environment())}};
  // The runtime file may be written by hand: a value that no header can carry is left out, as it
  // would fail the whole request.
  const auto add_if_set = [&](const char* name, const std::optional<std::string>& value) {
    if (!value || value->empty()) return;
    if (net::is_header_value(*value)) {
      headers.push_back({name, *value});
    } else {
      log::warn("[Welcome] {} is left out of the request: its setting holds a control character",
                name);
    }
  };
  add_if_set("X-Default-Model", settings.default_model_id);
  add_if_set("X-Code-Diff-Theme", settings.code_diff_theme);
  add_if_set("X-Code-Highlight-Theme", settings.code_highlight_theme);
  add_if_set("X-Language", settings.language);
  if (const auto done = settings.is_welcome_wizard_done) {
    headers.push_back({"X-Welcome-Wizard-Done", *done ? "true" : "false"});
  }
  return headers;
}

Failure status_failure(const net::HttpResponse& response) {
  if (response.status() == SSL_HANDSHAKE_FAILED) {
    return fail(
        "Failed to fetch welcome.json: HTTP 525 (SSL Handshake Failed). This is likely a "
        "server-side connection issue, please try again later.");
  }
  return fail("Failed to fetch welcome.json: HTTP {}", response.status_text());
}

Result<WelcomeMsg> read_document(net::HttpResponse& response, const Context& context) {
  if (!response.ok()) return status_failure(response);
  TRY(const std::string body, read_text(response, context));
  auto message = read_json_text<WelcomeMsg>(body);
  if (!message) {
    return fail(
        "Failed to decode welcome.json (content-type: {}): "
        "welcome.json is not valid JSON: {}. body_head: {}",
        response.printable_header("content-type").value_or(""), message.error(),
        first_chars(body, BODY_HEAD_CHARS));
  }
  return message;
}

}  // namespace

Result<WelcomeMsg> fetch_welcome_msg(const Context& context) {
  TRY(const auto config, config::load_config(context.environment()));
  TRY(std::string url, welcome_url(config));
  net::HttpRequest request = secure_get(std::move(url), DOCUMENT_TIMEOUT);
  request.headers = identification_headers(config.runtime, context);

  TRY(auto response, net::send(std::move(request), context));
  TRY(WelcomeMsg message, read_document(response, context));
  message.has_update = is_newer_version(message.latest_version, APP_VERSION);
  return message;
}

Result<void> fill_welcome_msg_cache(const Context& context) {
  TRY(WelcomeMsg message, fetch_welcome_msg(context));
  const std::lock_guard lock(welcome_cache().mutex);
  welcome_cache().message = std::make_shared<const WelcomeMsg>(std::move(message));
  return {};
}

std::shared_ptr<const WelcomeMsg> cached_welcome_msg() {
  const std::lock_guard lock(welcome_cache().mutex);
  return welcome_cache().message;
}

}  // namespace zelvane::update
