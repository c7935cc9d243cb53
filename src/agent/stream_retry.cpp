/*
 * Turns a failed model call into a category and a delay, or into nothing when waiting cannot help.
 */
#include "agent/stream_retry.h"

#include "providers/retry_policy.h"

namespace zelvane::agent {

std::optional<StreamRetry> plan_stream_retry(const Error& error, int earlier_retries) {
  if (!providers::may_succeed_later(error)) return std::nullopt;
  // Doubles with each earlier retry: 0 gives 1s, 3 gives 8s.
  const std::chrono::seconds back_off(1 << earlier_retries);
  return StreamRetry{.category = providers::name_of_failure(error),
                     .delay = std::chrono::ceil<std::chrono::milliseconds>(
                         providers::pause_before_retry(error, back_off))};
}

}  // namespace zelvane::agent
