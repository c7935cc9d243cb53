#pragma once

#include <string_view>

namespace zelvane::update {

// Whether `candidate` is a later version than `current`. Either may be loosely formed ("v0.8",
// "1.2.3.4", "dev"): two semantic versions are ordered as such, with build metadata breaking a tie,
// and any other pair by its dotted numbers alone.
bool is_newer_version(std::string_view candidate, std::string_view current);

}  // namespace zelvane::update
