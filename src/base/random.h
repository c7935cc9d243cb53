#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Randomness from the kernel. Thread-safe.
namespace zelvane::inline base {

// A version 4 UUID in its lower-case, hyphenated form.
std::string random_uuid();

// `length` random lower-case letters and digits.
std::string random_token(std::size_t length);

// Like "sess_1767225600123_k3x9qa0m": `prefix`, the time, and `length` random letters and digits.
std::string timestamped_id(std::string_view prefix, std::size_t length);

}  // namespace zelvane::inline base
