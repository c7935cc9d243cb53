/*
 * Builds errors as a chain of messages, outermost first, and derives new ones by editing a copy,
 * so kind, wait and limits carry over.
 */
#include "base/result.h"

#include <cerrno>
#include <system_error>

#include "base/text.h"

namespace zelvane::inline base {

Error::Error(std::string message, ErrorKind kind) : kind_(kind) {
  // `message()` and `root_cause()` need a chain that is not empty.
  chain_.push_back(std::move(message));
}

Error Error::from_errno(int code) {
  const ErrorKind kind = code == ENOENT                    ? ErrorKind::NotFound
                         : code == EACCES || code == EPERM ? ErrorKind::Denied
                                                           : ErrorKind::Other;
  return Error(fmt::format("{} (os error {})", std::generic_category().message(code), code), kind);
}

std::string Error::describe() const { return join(chain_, ": "); }

Error Error::wrapped(std::string message) const {
  Error outer = *this;
  // At the front, so "b" around {"a"} describes as "b: a".
  outer.chain_.insert(outer.chain_.begin(), std::move(message));
  return outer;
}

Error Error::prefixed(std::string_view action) const {
  // Deeper causes are dropped: {"b", "a"} prefixed with "c" leaves {"c: b"}.
  return retold(fmt::format("{}: {}", action, message()));
}

Error Error::retold(std::string message) const {
  Error other = *this;
  other.chain_ = {std::move(message)};
  return other;
}

}  // namespace zelvane::inline base
