#pragma once

#include <string>
#include <string_view>

#include "base/record.h"

namespace zelvane::inline base {

// The JSON form of a TOML document, with each value on the line it had there, so that the
// position in a reader's error points into the TOML text. Dates and times are refused.
Result<std::string> toml_to_json_text(std::string_view document);

template <class T>
Result<T> read_toml_text(std::string_view document) {
  TRY(const std::string json, toml_to_json_text(document));
  return read_json_text<T>(json);
}

}  // namespace zelvane::inline base
