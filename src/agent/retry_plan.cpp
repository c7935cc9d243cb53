#include "agent/retry_plan.h"

#include "agent/output_budget.h"
#include "base/saturating.h"
#include "providers/retry_policy.h"

namespace zelvane::agent {
namespace {

using namespace std::chrono_literals;

// A failure that may pass (a rate limit, the provider's own failure) is tried again after 1, 2 and
// 4 s, or after what the provider asked for, up to a minute.
constexpr int PASSING_RETRIES = 3;
constexpr Duration FIRST_BACKOFF = 1s;
// A server that cannot be reached at all is most often one that is not running: the user hears of
// it after about two seconds.
constexpr int UNREACHABLE_RETRIES = 2;
constexpr Duration UNREACHABLE_PAUSE = 1s;

}  // namespace

std::optional<RetryPlan::Retry> RetryPlan::after_failure(const Error& error) {
  if (error.is(ErrorKind::OutputLimit)) {
    const auto maximum = error.allowed_maximum();
    if (!maximum || *maximum == 0 || std::exchange(output_capped_, true)) return std::nullopt;
    return Retry{.category = "output limit",
                 .delay = 0ms,
                 .number = 1,
                 .most = 1,
                 .refitted = true,
                 .output_cap = maximum};
  }
  if (error.is(ErrorKind::ContextLimit)) return after_window_refusal(error);
  if (error.is(ErrorKind::ReasoningRefused)) {
    if (std::exchange(reasoning_dropped_, true)) return std::nullopt;
    return Retry{.category = "reasoning refused",
                 .delay = 0ms,
                 .number = 1,
                 .most = 1,
                 .without_reasoning = true};
  }
  if (!providers::may_succeed_later(error)) return std::nullopt;
  const bool unreachable = error.is(ErrorKind::Unreachable);
  const int most = unreachable ? UNREACHABLE_RETRIES : PASSING_RETRIES;
  if (retries_ >= most) return std::nullopt;
  const Duration backoff = unreachable ? UNREACHABLE_PAUSE : FIRST_BACKOFF * (1 << retries_);
  ++retries_;
  return Retry{.category = providers::name_of_failure(error),
               .delay = std::chrono::ceil<std::chrono::milliseconds>(
                   providers::pause_before_retry(error, backoff)),
               .number = retries_,
               .most = most};
}

std::optional<RetryPlan::Retry> RetryPlan::after_window_refusal(const Error& error) {
  const auto window = error.context_window();
  if (!window || window_retried_) return std::nullopt;
  std::optional<std::uint64_t> fits;
  if (const auto input = error.counted_input()) {
    fits = saturating_sub(*window, *input);
    if (*fits < MIN_REQUEST_OUTPUT_TOKENS) return std::nullopt;
  }
  window_retried_ = true;
  return Retry{.category = "context window",
               .delay = 0ms,
               .number = 1,
               .most = 1,
               .refitted = true,
               .output_that_fits = fits};
}

bool RetryPlan::compact_after(const Error& error) {
  return error.is(ErrorKind::ContextLimit) && !std::exchange(compacted_, true);
}

}  // namespace zelvane::agent
