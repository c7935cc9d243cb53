/*
 * Counts what a run has used up and answers whether it may go on. Each question has its own
 * counter and limit, and asking is what spends the allowance, so a caller should ask once per
 * round, retry or continuation. Only the count of repeated calls goes back to zero; the others add
 * up over the object's whole life. Some refusals also send the user a notice through the stream
 * callback, others leave no more than a log line or nothing.
 */
#include "agent/run_guards.h"

#include <algorithm>

#include "base/log.h"

namespace zelvane::agent {
namespace {

constexpr std::chrono::minutes MAX_RUN_TIME(30);
constexpr int MAX_LOOP_ITERATIONS = 100;
constexpr int MAX_REPETITIONS = 3;
constexpr int MAX_REASONING_RETRIES = 2;
constexpr int MAX_CONTINUATIONS = 3;
constexpr int MAX_EMPTY_RETRIES = 1;

}  // namespace

// The deadline is fixed here, so time runs from construction and not from the first round. The id,
// callback and clock are held by view or reference and must outlive this object.
RunGuards::RunGuards(std::string_view session_id, const StreamCallback& report, const Clock& clock)
    : session_id_(session_id),
      report_(report),
      clock_(clock),
      deadline_(clock.now() + MAX_RUN_TIME) {}

bool RunGuards::allow_round() {
  if (clock_.now() >= deadline_) {
    log::error("[Agent] Global execute deadline ({}s) exceeded. session_id={}",
               std::chrono::seconds(MAX_RUN_TIME).count(), session_id_);
    // The event only views the formatted text, which lives until this statement ends; the callback
    // has returned by then.
    notify(fmt::format(
        "\n\n⚠️ [Agent Guard] Execution timed out ({}min limit). Forcibly terminated.",
        MAX_RUN_TIME.count()));
    return false;
  }
  // Counted before the comparison: rounds 1 to 100 pass and the 101st is refused.
  if (++rounds_ > MAX_LOOP_ITERATIONS) {
    log::error("[Agent] MAX_LOOP_ITERATIONS ({}) exceeded. session_id={}", MAX_LOOP_ITERATIONS,
               session_id_);
    notify(
        fmt::format("\n\n⚠️ [Agent Guard] Max iteration limit ({} rounds) reached. Forcibly "
                    "terminated. If the task is incomplete, please break it into smaller steps.",
                    MAX_LOOP_ITERATIONS));
    return false;
  }
  return true;
}

bool RunGuards::allow_calls(std::span<const PendingToolCall> calls) {
  CallSet current;
  for (const PendingToolCall& call : calls) current.emplace_back(call.name, call.arguments);
  // Sorting makes the order of calls irrelevant: A, B after B, A is a repetition. Duplicates are
  // kept, so A, A differs from A.
  std::ranges::sort(current);
  if (current != previous_calls_) {
    previous_calls_ = std::move(current);
    repetitions_ = 0;
    return true;
  }
  ++repetitions_;
  log::warn(
      "[Agent] Tool stagnation detected ({}/{}): identical calls as last round. session_id={}",
      repetitions_, MAX_REPETITIONS, session_id_);
  // The first round with a set of calls leaves the count at 0, and repeats raise it to 1, 2 and 3:
  // the same calls pass three times running and are refused the fourth.
  if (repetitions_ < MAX_REPETITIONS) return true;
  notify(
      "\n\n⚠️ [Agent Guard] Tool call loop detected (identical calls on consecutive rounds). "
      "Forcibly terminated.");
  return false;
}

bool RunGuards::allow_reasoning_retry(const ModelReply& reply) {
  log::sdk::warn(
      "[Agent] reasoning_only response (retry {}/{}): "
      "session_id={}, reasoning_len={}, content_len={}",
      reasoning_retries_ + 1, MAX_REASONING_RETRIES, session_id_, reply.reasoning.size(),
      reply.answer.size());
  if (reasoning_retries_ == MAX_REASONING_RETRIES) {
    log::error("[Agent] reasoning_only retry limit ({}) reached, giving up. session_id={}",
               MAX_REASONING_RETRIES, session_id_);
    return false;
  }
  ++reasoning_retries_;
  return true;
}

bool RunGuards::allow_continuation() {
  if (continuations_ == MAX_CONTINUATIONS) {
    log::warn("[Agent] finish_reason=length: max continuations ({}) reached. session_id={}",
              MAX_CONTINUATIONS, session_id_);
    notify(fmt::format(
        "\n\n⚠️ [Agent] Output truncated repeatedly ({} continuations exhausted). The content "
        "likely exceeds the single-call token limit. "
        "Consider breaking the task into smaller sub-tasks.\n",
        MAX_CONTINUATIONS));
    return false;
  }
  ++continuations_;
  log::warn(
      "[Agent] finish_reason=length detected (continuation {}/{}). "
      "Injecting continuation prompt. session_id={}",
      continuations_, MAX_CONTINUATIONS, session_id_);
  notify(
      fmt::format("\n\n⚠️ [Agent] Output truncated (output_tokens limit reached). "
                  "Requesting continuation ({}/{})...\n",
                  continuations_, MAX_CONTINUATIONS));
  return true;
}

bool RunGuards::allow_empty_retry() {
  // One retry serves the whole run; a second empty reply is refused silently, even if good replies
  // came between.
  if (empty_retries_ == MAX_EMPTY_RETRIES) return false;
  ++empty_retries_;
  log::warn("[Agent] Empty stop response detected; retrying LLM call ({}/{})", empty_retries_,
            MAX_EMPTY_RETRIES);
  return true;
}

}  // namespace zelvane::agent
