#pragma once

#include <stdexcept>
#include <string_view>

#include "base/result.h"

namespace zelvane::catalog {

// Keeps what was read from a compiled-in document for the life of the process. A document that
// cannot be read is a defect of the build, which no caller could recover from: lookups do not
// report it, and the exception ends the call at the thread's edge.
template <class T>
const T& keep_built_in(std::string_view document_name, Result<T> content) {
  if (!content) {
    throw std::logic_error(
        fmt::format("{} must be valid TOML: {}", document_name, content.error()));
  }
  return *new T(std::move(*content));
}

}  // namespace zelvane::catalog
