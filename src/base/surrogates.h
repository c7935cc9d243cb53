#pragma once

#include <string>

namespace zelvane::inline base {

// Turns each "\uXXXX" of a JSON text that is half a surrogate pair without its other half into the
// escape of U+FFFD. The grammar allows such halves, but they have no UTF-8, so parsing refuses
// them.
std::string repair_surrogate_escapes(std::string json);

}  // namespace zelvane::inline base
