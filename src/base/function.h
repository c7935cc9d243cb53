/*
 * Provides a move-only holder for callables and a guard that runs an action at scope exit. A
 * callable is moved into a heap object behind a virtual `call`, which hides its type from the
 * caller.
 */
#pragma once

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

namespace zelvane::inline base {

template <class Signature>
class UniqueFunction;

// Like std::function, for callables that can only be moved.
template <class R, class... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() = default;

  // Excluding UniqueFunction itself leaves moves to the move constructor instead of wrapping one
  // holder in another.
  template <class F>
  requires(!std::same_as<F, UniqueFunction> && std::is_invocable_r_v<R, F&, Args...>)
      UniqueFunction(F callable)
      : target_(std::make_unique<Holder<F>>(std::move(callable))) {}

  explicit operator bool() const { return target_ != nullptr; }
  // Needs a target, so test an instance that may be empty first. Although this is const, the
  // callable may change its own state.
  R operator()(Args... args) const { return target_->call(std::forward<Args>(args)...); }

 private:
  struct Target {
    virtual ~Target() = default;
    virtual R call(Args... args) = 0;
  };

  template <class F>
  struct Holder final : Target {
    explicit Holder(F f) : callable(std::move(f)) {}
    R call(Args... args) override { return callable(std::forward<Args>(args)...); }
    F callable;
  };

  std::unique_ptr<Target> target_;
};

// Runs an action when the scope is left, however it is left.
template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F action) : action_(std::move(action)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  // The action must not throw: an exception leaving a destructor ends the program.
  ~ScopeExit() { action_(); }

 private:
  F action_;
};

}  // namespace zelvane::inline base
