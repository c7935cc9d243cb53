#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Randomness from the kernel. Thread-safe.
namespace zelvane::inline base {

// A version 4 UUID in its lower-case, hyphenated form.
std::string random_uuid();

// `length` characters, each drawn uniformly from `alphabet`.
std::string random_text(std::size_t length, std::string_view alphabet);

}  // namespace zelvane::inline base
