#pragma once

#include <string>
#include <string_view>

#include "base/json_fwd.h"

// Keeps secrets out of the packet log. It errs towards hiding too much: token counts go as well.
namespace zelvane::providers {

// Puts "***" for the value of every member whose key hints at a secret, and inside every string
// for `secret` and for the value of each query parameter with such a key. Every string goes
// through `scrub_secrets` as well, as tool arguments and results carry tokens of all kinds.
void redact_json(Json& value, std::string_view secret);

}  // namespace zelvane::providers
