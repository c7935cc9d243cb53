#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"

namespace re2 {
class RE2;
}

namespace zelvane::tools {

// A regular expression or literal text, written by the model, to look for in lines. Thread-safe.
class LinePattern {
 public:
  static Result<LinePattern> compile(std::string_view pattern, bool literal);

  // Fails when `context` ends, even in the middle of a long line.
  Result<bool> occurs_in(std::string_view line, const Context& context) const;

 private:
  explicit LinePattern(std::shared_ptr<const re2::RE2> expression)
      : expression_(std::move(expression)) {}

  std::shared_ptr<const re2::RE2> expression_;
};

}  // namespace zelvane::tools
