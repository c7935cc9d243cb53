#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <type_traits>

namespace zelvane::inline base {

// How messages and log lines show a value that may be absent: None, Some(3) or Some("text").
template <class T>
std::string optional_text(const std::optional<T>& value) {
  if (!value) return "None";
  const std::string_view quote = std::is_arithmetic_v<T> ? "" : "\"";
  return fmt::format("Some({0}{1}{0})", quote, *value);
}

}  // namespace zelvane::inline base
