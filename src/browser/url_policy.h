#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelvane::browser {

struct UrlPolicy {
  std::span<const std::string> blocked_schemes;
  // Empty admits every host. "*.example.org" admits that domain and all below it.
  std::span<const std::string> allowed_domains;
};

// Fails with the reason why the browser may not show `url`.
Result<void> check_url_policy(const UrlPolicy& policy, std::string_view url);

}  // namespace zelvane::browser
