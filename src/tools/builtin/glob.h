#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace zelvane::tools {

// A pattern for files: "*" and "?" within a name, "**/" for any number of folders, another "**"
// for anything, "[a-z]", "[!a-z]" and "{a,b}". Matching takes linear time, whatever the pattern.
class Glob {
 public:
  explicit Glob(std::string_view pattern);
  ~Glob();

  // A pattern with a "/" is tried on the file's path below `directory`, any other on its name.
  bool matches_file(std::string_view path, std::string_view directory) const;

 private:
  std::string pattern_;
  std::unique_ptr<const re2::RE2> expression_;
};

// `pattern` without the white space around the alternatives of its braces, which `Glob` ignores:
// the glob that `rg` must be given to find the same files.
std::string trim_alternatives(std::string_view pattern);

// Whether a listing leaves out the entry `name`. Only "*" and "?" are special; a leading "**/" and
// a trailing "/**" say nothing about a single name.
bool ignore_pattern_matches(std::string_view pattern, std::string_view name);

}  // namespace zelvane::tools
