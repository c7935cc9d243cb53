/*
 * Checks a URL's scheme against a block list and its host against an allow list, and fails with
 * the reason when either refuses it. A source-view URL is checked twice, as a whole and then as
 * the address that it wraps.
 */
#include "browser/url_policy.h"

#include <algorithm>

#include "base/text.h"
#include "net/url.h"

namespace zelvane::browser {
namespace {

constexpr std::string_view VIEW_SOURCE = "view-source";

bool matches_domain(std::string_view host, std::string_view entry) {
  const std::string pattern = to_ascii_lower(trim(entry));
  // For "*.example.org" the comparison is with "example.org" or the ending ".example.org". The
  // kept dot is what refuses "badexample.org".
  if (!pattern.starts_with("*.")) return host == pattern;
  return host == pattern.substr(2) || host.ends_with(pattern.substr(1));
}

Result<net::Url> admit(const UrlPolicy& policy, std::string_view text) {
  TRY(net::Url url, net::Url::parse(text).wrapped("Invalid URL format"));
  const auto is_scheme = [&](auto& entry) { return equals_ignore_ascii_case(entry, url.scheme); };
  if (std::ranges::any_of(policy.blocked_schemes, is_scheme)) {
    return fail("URL scheme '{}' is blocked by core_browser policy", url.scheme);
  }
  // A URL without a host counts as an empty host, so a non-empty allow list refuses it unless an
  // entry is itself blank.
  const std::string host = to_ascii_lower(url.host.value_or(""));
  const auto admits_host = [&](auto& entry) { return matches_domain(host, entry); };
  if (!policy.allowed_domains.empty() &&
      std::ranges::none_of(policy.allowed_domains, admits_host)) {
    return fail("URL host '{}' is not in allowed_domains", host);
  }
  return url;
}

}  // namespace

Result<void> check_url_policy(const UrlPolicy& policy, std::string_view url) {
  TRY(const net::Url outer, admit(policy, url));
  if (outer.scheme != VIEW_SOURCE) return {};
  TRY(const net::Url inner, admit(policy, outer.str().substr(VIEW_SOURCE.size() + 1)));
  // No browser shows the source of a source view.
  if (inner.scheme == VIEW_SOURCE) return fail("Invalid URL format");
  return {};
}

}  // namespace zelvane::browser
