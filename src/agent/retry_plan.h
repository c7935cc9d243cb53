#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace zelvane::agent {

// Decides every further attempt of a turn's requests to the model and the pause before each, from
// the failure's kind and the wait that the provider asked for alone: the same on every protocol,
// whether the request could not start or broke off in its stream. Not thread-safe: a plan serves
// one turn.
class RetryPlan {
 public:
  struct Retry {
    std::string_view category;  // For the user: "rate limited", "network error" and so on.
    std::chrono::milliseconds delay;
    int number;  // Of this retry, counted from 1.
    int most;    // Retries that a failure of this kind gets.
    // Sent again at once, its output fitted to a limit that the refusal named.
    bool refitted = false;
    // The output to ask for at most from now on, as the provider named it in its refusal.
    std::optional<std::uint64_t> output_cap;
    // After a refusal that named the window and the input as the server counted it: the most
    // output that fits beside that input.
    std::optional<std::uint64_t> output_that_fits;
    // Sent again at once without the reasoning that went back with the calls, which the service
    // refused; the session sends it no more.
    bool without_reasoning = false;
  };

  // After a request failed: the next try, or nothing when trying again cannot help or the failure
  // has lasted through all the tries that its kind gets. A request that did not fit a window that
  // the refusal names is sent once more at once, with the output fitted to it, unless the input
  // alone leaves no room for a reply: that is for compaction (`compact_after`).
  std::optional<Retry> after_failure(const Error& error);
  // The request was answered, so the next failure is counted afresh. A turn that goes on from the
  // round it reached has moved on since any compaction, so it may be compacted again.
  void answered() {
    retries_ = 0;
    window_retried_ = false;
    compacted_ = false;
  }
  // Of the request now being made, the first included.
  int attempts_made() const { return retries_ + 1; }
  // After a request failed: whether it is worth asking again once the history is compacted. That
  // is so for the first failure since the last answer of a request that did not fit the context
  // window.
  bool compact_after(const Error& error);

 private:
  std::optional<Retry> after_window_refusal(const Error& error);

  int retries_ = 0;  // Of the request now being made.
  bool output_capped_ = false;
  bool reasoning_dropped_ = false;
  bool window_retried_ = false;  // Since the last answer.
  bool compacted_ = false;       // Since the last answer.
};

// The one loop in which a request to the model is made again after it failed, for a turn's
// requests and the summariser's alike: `attempt()` makes the request, and `after_failure(error)`
// gives the retry to make (as a RetryPlan decides it, or one of the caller's own, such as a
// request made again after a compaction) or the failure that ends the requests. The pause before a
// retry is waited out, and a cancel ends it.
template <class Attempt, class AfterFailure>
auto ask_with_retries(const Context& context, Attempt&& attempt, AfterFailure&& after_failure)
    -> decltype(attempt()) {
  for (;;) {
    auto asked = attempt();
    if (asked) return asked;
    TRY(context.check());
    TRY(const RetryPlan::Retry retry, after_failure(asked.error()));
    TRY(context.sleep_for(retry.delay));
  }
}

}  // namespace zelvane::agent
