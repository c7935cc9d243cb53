/*
 * Completes and compares base URLs as users may have typed them. The two builders edit only the
 * head of a net::PathEnd and then append the missing path, while the two checks compare a base
 * with the official origin, one as text and one by parsed host.
 */
#include "providers/anthropic/endpoints.h"

#include "base/text.h"
#include "net/url.h"

namespace zelvane::providers::anthropic {

std::string minimax_anthropic_base_url(std::string_view base_url) {
  net::PathEnd base(trim(base_url));
  const std::string_view path = base.head;
  if (contains(path, "/anthropic") || !contains_any(path, {"api.minimaxi.com", "api.minimax.io"})) {
    return base.str();
  }
  if (path.ends_with("/v1")) base.head.remove_suffix(3);
  return net::append_path(base.str(), "/anthropic");
}

std::string anthropic_api_url(std::string_view base_url, std::string_view endpoint) {
  constexpr std::string_view MESSAGES = "/messages";
  net::PathEnd base(base_url);
  if (base.head.ends_with("/v1/messages")) base.head.remove_suffix(MESSAGES.size());
  const std::string_view version = base.head.ends_with("/v1") ? "" : "/v1";
  return net::append_path(base.str(), fmt::format("{}/{}", version, endpoint));
}

// Slashes are trimmed from `base_url` alone, so `official_origin` must come without one at its
// end.
bool is_official_base_url(std::string_view base_url, std::string_view official_origin) {
  return trim_suffixes(base_url, "/") == official_origin;
}

bool is_on_official_host(std::string_view base_url, std::string_view official_origin) {
  const auto url = net::Url::parse(base_url);
  const auto official = net::Url::parse(official_origin);
  // A URL that does not parse counts as not official. Paths are not compared.
  return url && official && url->host == official->host;
}

}  // namespace zelvane::providers::anthropic
