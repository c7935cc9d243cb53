#pragma once

#include <string>
#include <string_view>

namespace zelvane::inline base {

// Replaces what surrounds anything that looks like an API key, a token or a PEM block by
// "REDACTED". For text on its way to the log or the summariser; it errs towards removing too much.
std::string scrub_secrets(std::string_view text);

// The same for the first `count` characters.
std::string scrubbed_head(std::string_view text, std::size_t count);

}  // namespace zelvane::inline base
