#pragma once

#include <string>
#include <string_view>
#include <vector>

// The lexical half of command_line.h.
namespace zelvane::shell {

using Words = std::vector<std::string>;

// The words of each simple command in `line`, with quotes removed, and keywords and redirections
// left out. A substitution gives commands of its own and stands as "$()" in the word that holds it.
std::vector<Words> scan_words(std::string_view line);

}  // namespace zelvane::shell
