#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

// The slow road of JsonDocument: what is needed only once a text, or a value in it, is refused.
namespace zelvane::inline base {

// Says what is wrong with `text` and where. A text that is JSON after all, and only holds an
// integer beyond 64 bits, comes back with such numbers written as floats.
Result<std::string> diagnose_json(std::string_view text, std::size_t max_depth);

// The offset in valid JSON `text` at which a value starts. Values and keys are numbered from 0
// in the order in which they start.
std::size_t offset_of_json_value(std::string_view text, std::size_t number);

// "`problem` at line 1 column 2".
Failure fail_in_json(std::string_view problem, std::string_view text, std::size_t offset);

}  // namespace zelvane::inline base
