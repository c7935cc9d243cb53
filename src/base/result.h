#pragma once

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelvane::inline base {

// What a caller may want to tell apart without reading the message.
enum class ErrorKind {
  Other,
  Cancelled,  // The Context was cancelled.
  TimedOut,   // The Context's deadline, or a time limit of the operation, has passed.
  NotFound,   // A file, folder or program does not exist.
  Denied,     // The system refused access to a file or folder.
  TooLarge,   // Input went past a stated limit.
  Busy,       // Someone else holds the resource; trying later may work.
  Malformed,  // One piece of input could not be decoded.
  // How a peer's service failed, set where its answer is read; they decide whether to try again.
  RateLimited,     // It asks for fewer requests: trying later, more slowly, will work.
  Unavailable,     // It failed on its side (a 5xx answer); trying later may work.
  Unreachable,     // No answer came: the connection could not be made or was dropped.
  Refused,         // It will not serve this caller: a key, a right, a model or an address is wrong.
  UnknownModel,    // It does not know the model that the request names.
  InvalidRequest,  // It cannot read the request; the same request will always fail.
  ContextLimit,    // The request does not fit the model's context window.
  OutputLimit,     // It asks for more output than the model may give (see `allowed_maximum`).
  // It does not take the reasoning that was sent back with the model's calls, and names it.
  ReasoningRefused,
};

// A failure: a message for the reader and the chain of causes beneath it.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other);

  // "No such file or directory (os error 2)", of kind NotFound for ENOENT.
  static Error from_errno(int code);

  const std::string& message() const { return chain_.front(); }
  const std::string& root_cause() const { return chain_.back(); }
  // The message, then each cause down to the root.
  const std::vector<std::string>& chain() const { return chain_; }
  // The whole chain joined by ": ".
  std::string describe() const;

  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }
  // The same error, of another kind.
  Error with_kind(ErrorKind kind) const {
    Error other = *this;
    other.kind_ = kind;
    return other;
  }

  // How long the peer asked to be left alone before the next try, if it said.
  std::optional<std::chrono::milliseconds> retry_after() const { return retry_after_; }
  Error& set_retry_after(std::chrono::milliseconds wait) {
    retry_after_ = wait;
    return *this;
  }

  // The largest value that the peer said it accepts in place of the one refused, if it said.
  std::optional<std::uint64_t> allowed_maximum() const { return allowed_maximum_; }
  Error& set_allowed_maximum(std::uint64_t maximum) {
    allowed_maximum_ = maximum;
    return *this;
  }

  // What a refusal for the context window said: the window and the input as the peer counted
  // them, each where it named it.
  std::optional<std::uint64_t> context_window() const { return context_window_; }
  std::optional<std::uint64_t> counted_input() const { return counted_input_; }
  Error& set_context_counts(std::optional<std::uint64_t> window,
                            std::optional<std::uint64_t> input) {
    context_window_ = window;
    counted_input_ = input;
    return *this;
  }

  // An error of the same kind and wait that has this one as its cause.
  Error wrapped(std::string message) const;
  // An error of the same kind and wait whose only message is "`action`: `message()`".
  Error prefixed(std::string_view action) const;
  // An error of the same kind and wait whose only message is `message`.
  Error retold(std::string message) const;

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_;
  std::optional<std::chrono::milliseconds> retry_after_;
  std::optional<std::uint64_t> allowed_maximum_;
  std::optional<std::uint64_t> context_window_;
  std::optional<std::uint64_t> counted_input_;
};

using Failure = tl::unexpected<Error>;

// A value or the Error that prevented it.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;

  // For `TRY(auto text, read_file(path).wrapped("Failed to read the rules"))`.
  Result wrapped(std::string_view message) && {
    if (!*this) this->error() = this->error().wrapped(std::string(message));
    return std::move(*this);
  }
  Result prefixed(std::string_view action) && {
    if (!*this) this->error() = this->error().prefixed(action);
    return std::move(*this);
  }
};

inline Failure fail(Error error) { return Failure(std::move(error)); }

template <class... Args>
Failure fail(fmt::format_string<Args...> format, Args&&... args) {
  return fail(Error(fmt::format(format, std::forward<Args>(args)...)));
}

template <class... Args>
Failure fail(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return fail(Error(fmt::format(format, std::forward<Args>(args)...), kind));
}

}  // namespace zelvane::inline base

// An Error formats as its outermost message.
template <>
struct fmt::formatter<zelvane::Error> : fmt::formatter<fmt::string_view> {
  auto format(const zelvane::Error& error, fmt::format_context& out) const {
    return fmt::formatter<fmt::string_view>::format(error.message(), out);
  }
};

// `TRY(expression)` returns the expression's error from the enclosing function, if it has one.
// `TRY(target, expression)` also moves its value into `target`, a declaration or an lvalue; it is
// several statements, so it needs braces under an `if`. Put an expression with a bare comma (in
// braces or template arguments) in parentheses.
#define TRY(...) ZELVANE_THIRD(__VA_ARGS__, ZELVANE_TRY_INTO, ZELVANE_TRY_ONLY, )(__VA_ARGS__)

#define ZELVANE_THIRD(first, second, third, ...) third
#define ZELVANE_PASTE(left, right) left##right
#define ZELVANE_UNIQUE(number) ZELVANE_PASTE(tried_, number)
#define ZELVANE_RETURN_ON_ERROR(name, expression) \
  auto name = (expression);                       \
  if (!name) return ::tl::make_unexpected(std::move(name.error()))
#define ZELVANE_TRY_AS(name, target, expression) \
  ZELVANE_RETURN_ON_ERROR(name, expression);     \
  target = std::move(*name)
#define ZELVANE_TRY_INTO(target, expression) \
  ZELVANE_TRY_AS(ZELVANE_UNIQUE(__COUNTER__), target, expression)
#define ZELVANE_TRY_DROP(name, expression)     \
  do {                                         \
    ZELVANE_RETURN_ON_ERROR(name, expression); \
  } while (false)
#define ZELVANE_TRY_ONLY(expression) ZELVANE_TRY_DROP(ZELVANE_UNIQUE(__COUNTER__), expression)
