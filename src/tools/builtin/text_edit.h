#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zelvane::tools {

// `text` with the one occurrence of `old_string`, which is not empty, replaced. When there is none,
// a replacement (never a deletion) may go to the one block of lines that differs from `old_string`
// only in indentation and line endings. An error tells the model how to do better.
Result<std::string> replace_unique(std::string_view text, std::string_view old_string,
                                   std::string_view new_string);

}  // namespace zelvane::tools
