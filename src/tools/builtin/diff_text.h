#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The two ways in which a change to a file is shown. Lines are compared with their endings.
namespace zelvane::tools {

struct DiffText {
  std::string text;
  std::uint64_t additions = 0;
  std::uint64_t removals = 0;
};

// Every line of both texts, behind "  ", "- " or "+ ".
DiffText line_diff_text(std::string_view old_text, std::string_view new_text);

// A patch for the file `label`, with two lines of context.
DiffText unified_diff(std::string_view old_text, std::string_view new_text, std::string_view label);

}  // namespace zelvane::tools
