#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace zelvane::inline base {

// Hands out each name once, and then with "_2", "_3" and so on. Not thread-safe.
class UniqueNames {
 public:
  // A suffix takes the place of the name's end where it would not fit into `max_length` bytes.
  explicit UniqueNames(std::size_t max_length = std::string::npos) : max_length_(max_length) {}

  std::string claim(const std::string& wanted);

 private:
  std::size_t max_length_;
  std::map<std::string, std::size_t> last_suffixes_;  // Of every name that is taken.
};

}  // namespace zelvane::inline base
