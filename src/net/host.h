#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zelvane::net {

// The one spelling that a browser gives the host of a web URL: decoded, lower-cased and in
// Punycode; an IPv4 address in dotted decimal, however it was written; IPv6 in its short form.
Result<std::string> canonical_host(std::string_view host);

}  // namespace zelvane::net
