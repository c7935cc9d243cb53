#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelvane::tools {

// The lines [begin, end) of one text.
struct LineRange {
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t size() const { return end - begin; }
};

// One run of old lines and the new lines in their place. Either may be empty.
struct Change {
  LineRange removed;
  LineRange added;
};

// The changes that turn one list of lines into another, in order. They are the fewest possible,
// unless long texts differ so much that finding those would take more than linear time.
std::vector<Change> find_changes(const std::vector<std::string_view>& old_lines,
                                 const std::vector<std::string_view>& new_lines);

}  // namespace zelvane::tools
