#pragma once

#include <string>

namespace zelvane::inline base {

// Turns each "\uXXXX" of a JSON text that is half a surrogate pair without its other half into the
// escape of U+FFFD. The grammar allows such halves, but they have no UTF-8, so parsing refuses
// them.
std::string repair_surrogate_escapes(std::string json);

// Whether the JSON text `json` ends one of its strings with the escape of a pair's first half
// whose second half is not there: a sender that cuts text by its length in UTF-16 units may send
// the second half at the start of a string of the next text.
bool ends_string_with_high_half(std::string_view json);

// Where `earlier` ends a string with a lone first half and a string of `later` begins with a lone
// second half, moves the first to the second, so that both texts parse and the character survives
// whole. Other texts are left as they are.
void join_split_surrogate(std::string& earlier, std::string& later);

}  // namespace zelvane::inline base
