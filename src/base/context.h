#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>

#include "base/clock.h"
#include "base/environment.h"
#include "base/result.h"

struct pollfd;

namespace zelvane::inline base {

// What every wait needs to know: whether to give up, and the clock and environment of the call it
// serves. A wait that gives up fails with ErrorKind::Cancelled ("operation cancelled") or
// ErrorKind::TimedOut ("operation timed out"). Immutable, cheap to copy, usable from any thread.
class Context {
 public:
  explicit Context(std::shared_ptr<const Environment> environment, Clock& clock = Clock::system());

  // This context, also cancelled by `stop`.
  Context with_stop(std::stop_token stop) const;
  // This context, ending after `limit` unless its own deadline comes first.
  Context with_timeout(Duration limit) const;
  // The same clock and environment with no deadline and no cancellation: for clean-up, and for
  // work that outlives the call.
  Context detached() const;

  const Environment& environment() const { return *environment_; }
  Clock& clock() const { return *clock_; }
  Instant now() const { return clock_->now(); }
  const std::stop_token& stop_token() const { return stop_; }

  bool cancelled() const { return stop_.stop_requested(); }
  bool expired() const { return deadline_ && now() >= *deadline_; }
  std::optional<Instant> deadline() const { return deadline_; }
  // Time to the deadline, never negative; nothing without a deadline.
  std::optional<Duration> remaining() const;
  // Fails once cancelled or expired. For loops that work without waiting.
  Result<void> check() const;

  Result<void> sleep_for(Duration pause) const;

  // Waits until one of the descriptors is ready, and fills in their `revents`.
  Result<void> poll(std::span<pollfd> descriptors) const;

  // Waits until `ready()`, which wins over a cancellation that came at the same time.
  template <class Predicate>
  Result<void> wait(std::condition_variable_any& changed, std::unique_lock<std::mutex>& lock,
                    Predicate ready) const {
    while (!ready()) {
      TRY(check());
      if (const auto left = remaining()) {
        changed.wait_for(lock, stop_, *left, std::ref(ready));
      } else {
        changed.wait(lock, stop_, std::ref(ready));
      }
    }
    return {};
  }

 private:
  struct JoinedStop;

  std::shared_ptr<const Environment> environment_;
  Clock* clock_;
  std::stop_token stop_;
  std::shared_ptr<JoinedStop> joined_;  // Keeps `stop_` listening to the tokens it was made from.
  std::optional<Instant> deadline_;
};

}  // namespace zelvane::inline base
