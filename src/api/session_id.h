#pragma once

#include <string>
#include <vector>

namespace zelvane::api {

// "sess_1767225600123_k3x9qa0m": the time and eight random characters.
std::string create_session_id();

// Kept for front ends that still call it.
std::vector<std::string> generate_random_lines();

}  // namespace zelvane::api
