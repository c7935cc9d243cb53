#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelvane::inline base {

// An immutable copy of the environment variables. `getenv` on a worker thread would race with
// assignments to `process.env`, so each call from JavaScript brings its own copy.
class Environment {
 public:
  using Variables = std::map<std::string, std::string, std::less<>>;

  // The process's variables as they are now; shared with the last capture when nothing changed.
  // Only for a thread that may change them itself: the JavaScript thread, or a test's.
  static std::shared_ptr<const Environment> capture();

  explicit Environment(Variables variables) : variables_(std::move(variables)) {}

  std::optional<std::string_view> get(std::string_view name) const;
  // Like `get`, with an empty value counting as unset.
  std::optional<std::string_view> non_empty(std::string_view name) const;
  const Variables& variables() const { return variables_; }

  // `TMPDIR`, or "/tmp".
  std::string_view temp_dir() const { return non_empty("TMPDIR").value_or("/tmp"); }

 private:
  Variables variables_;
};

}  // namespace zelvane::inline base
