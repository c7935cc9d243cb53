#pragma once

#include <string>

#include "base/json_view.h"

namespace zelvane::inline base {

// For a value that should be a string but need not be: its content, or else its compact JSON.
inline std::string text_or_json(JsonView value) {
  return value.is_string() ? std::string(value.text()) : value.dump();
}

}  // namespace zelvane::inline base
