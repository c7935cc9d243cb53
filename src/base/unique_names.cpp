/*
 * Remembers for each name the last suffix number tried, so repeated claims count on from there.
 */
#include "base/unique_names.h"

namespace zelvane::inline base {

std::string UniqueNames::claim(const std::string& wanted) {
  std::string name = wanted;
  while (!last_suffixes_.emplace(name, 1).second) {
    const std::string suffix = '_' + std::to_string(++last_suffixes_[wanted]);
    // With a limit of 8, a second "abcdefgh" becomes "abcdef_2".
    name = wanted.substr(0, max_length_ - suffix.size()) + suffix;
  }
  return name;
}

}  // namespace zelvane::inline base
