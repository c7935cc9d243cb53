#include "providers/anthropic/endpoints.h"

#include "base/text.h"
#include "net/url.h"

namespace zelvane::providers::anthropic {

std::string minimax_anthropic_base_url(std::string_view base_url) {
  std::string_view base = trim_suffixes(trim(base_url), "/");
  if (contains(base, "/anthropic") || !contains_any(base, {"api.minimaxi.com", "api.minimax.io"})) {
    return std::string(base);
  }
  if (base.ends_with("/v1")) base.remove_suffix(3);
  return fmt::format("{}/anthropic", base);
}

std::string anthropic_messages_url(std::string_view base_url) {
  std::string base(trim_suffixes(base_url, "/"));
  if (base.ends_with("/v1/messages")) return base;
  return base + (base.ends_with("/v1") ? "/messages" : "/v1/messages");
}

bool is_official_base_url(std::string_view base_url, std::string_view official_origin) {
  return trim_suffixes(base_url, "/") == official_origin;
}

bool is_on_official_host(std::string_view base_url, std::string_view official_origin) {
  const auto url = net::Url::parse(base_url);
  const auto official = net::Url::parse(official_origin);
  return url && official && url->host == official->host;
}

}  // namespace zelvane::providers::anthropic
