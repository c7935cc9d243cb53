#include "session/recovery.h"

#include "base/log.h"
#include "providers/retry_policy.h"
#include "session/compaction.h"
#include "session/failure_class.h"

namespace zelvane::session {
namespace {

using namespace std::chrono_literals;

constexpr int ATTEMPTS = 3;

// How long to wait before the next attempt; nothing when waiting would not help.
std::optional<Duration> pause_after(Session& session, const Error& error, int attempt) {
  if (!providers::may_succeed_later(error)) return std::nullopt;
  if (!error.is(ErrorKind::RateLimited)) {
    log::warn("Agent execution failed (attempt {}/{}): {}", attempt, ATTEMPTS, error);
    return providers::pause_before_retry(error, 1s);
  }
  // What the provider asked for, or five seconds when it named no wait.
  const Duration delay = error.retry_after() ? providers::pause_before_retry(error, 0s) : 5s;
  log::warn("Rate limit exceeded (attempt {}/{}). Retrying after {}. Error: {}", attempt, ATTEMPTS,
            format_delay(delay), error);
  session.emit_text(fmt::format(
      "\n⚠️  Rate limit exceeded. Waiting for {} before retrying...\n", format_delay(delay)));
  return delay;
}

}  // namespace

Result<agent::AgentExecuteResult> run_agent_with_recovery(const AgentLease& lease,
                                                          const agent::RunCallbacks& callbacks,
                                                          const chat::MessagePtr& prompt,
                                                          const Context& context) {
  bool compacted = false;
  for (int attempt = 1;; ++attempt) {
    TRY(context.check());
    auto result = agent::agent_execute(lease.agent(), callbacks, context);
    if (result || context.cancelled() || attempt == ATTEMPTS) return result;

    if (!compacted && is_context_limit(result.error().describe())) {
      compacted = compact_after_context_limit(lease, prompt, context);
      if (!compacted) return result;
    } else if (const auto pause = pause_after(lease.session(), result.error(), attempt)) {
      TRY(context.sleep_for(*pause));
    } else {
      return result;
    }
  }
}

}  // namespace zelvane::session
