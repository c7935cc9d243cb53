#include "agent/token_accounting.h"

#include <algorithm>

#include "agent/token_estimate.h"
#include "base/log.h"
#include "base/optional_text.h"
#include "base/saturating.h"

namespace zelvane::agent {
namespace {

using Usage = TokenUsageSnapshot;

constexpr std::uint32_t THROTTLE_TOKENS = 16;
constexpr std::chrono::milliseconds THROTTLE_PAUSE(200);

// Applies `operation` count by count; `estimated` is that of `right`.
template <class Operation>
Usage combine(const Usage& left, Usage right, Operation operation) {
  for (const auto count : {&Usage::input_tokens, &Usage::input_cached_tokens, &Usage::output_tokens,
                           &Usage::output_thinking_tokens, &Usage::cache_creation_input_tokens}) {
    right.*count = operation(left.*count, right.*count);
  }
  return right;
}

Usage sum(const Usage& left, const Usage& right) {
  return combine(left, right, [](auto a, auto b) { return saturating_add(a, b); });
}

Usage narrowed(const chat::TokenUsage& usage) {
  const auto narrow = [](std::uint64_t count) { return saturating_cast<std::uint32_t>(count); };
  return {.input_tokens = narrow(usage.input_tokens),
          .input_cached_tokens = narrow(usage.input_cached_tokens),
          .output_tokens = narrow(usage.output_tokens),
          .output_thinking_tokens = narrow(usage.output_thinking_tokens),
          .cache_creation_input_tokens = narrow(usage.cache_creation_input_tokens)};
}

void log_calibration(const Usage& increase, const Usage& run, const Usage& session) {
  log::sdk::debug(
      "[TokenStats] Calibration | Delta Input: +delta_input{}(delta_input_cached:{}, "
      "delta_cache_creation:{}), Delta Output: +delta_output{}(delta_output_thinking:{}) | "
      "Req(input:{}, input_cached_tokens:{}, output_tokens:{}, output_thinking_tokens:{}, "
      "cache_creation_input_tokens:{}) | Ses({})",
      increase.input_tokens, increase.input_cached_tokens, increase.cache_creation_input_tokens,
      increase.output_tokens, increase.output_thinking_tokens, run.input_tokens,
      run.input_cached_tokens, run.output_tokens, run.output_thinking_tokens,
      run.cache_creation_input_tokens, session.counts_text());
}

}  // namespace

TokenAccounting::TokenAccounting(Usage& session_usage, const StreamCallback& report,
                                 const Clock& clock)
    : session_usage_(session_usage),
      report_(report),
      clock_(clock),
      last_throttled_send_(clock.now()) {}

void TokenAccounting::begin_call(std::uint32_t input_estimate) {
  run_before_call_ = run_usage();
  session_before_call_ = session_usage_;
  evidence_ = {.input_estimate = input_estimate};
  recount();
  log::sdk::debug("[TokenStats] Initial Estimation | Request Input: {} (+{}), Session Input: {}",
                  run_usage().input_tokens, input_estimate, session_usage_.input_tokens);
  send_token_stats();
}

void TokenAccounting::add_text(ResponseStage stage, std::string_view piece) {
  const std::uint32_t tokens = estimate_text_tokens(TextSize(piece));
  const std::uint32_t thinking = stage == ResponseStage::Thinking ? tokens : 0;
  evidence_.streamed =
      sum(evidence_.streamed, {.output_tokens = tokens, .output_thinking_tokens = thinking});
  unsent_tokens_ = saturating_add(unsent_tokens_, tokens);
  recount();
}

void TokenAccounting::calibrate(const chat::TokenUsage& usage) {
  const Usage report = narrowed(usage);
  if (!report.has_input() && !report.has_output()) return;

  const Usage earlier = evidence_.reported;
  evidence_.reported = combine(earlier, report, [](auto a, auto b) { return std::max(a, b); });
  if (report.has_output()) evidence_.streamed = {};
  recount();
  if (log::enabled(log::Level::Debug)) {
    const Usage increase = combine(evidence_.reported, earlier, std::minus<>());
    log_calibration(increase, run_usage(), session_usage_);
  }
  send_token_stats();
}

void TokenAccounting::abandon_call() {
  evidence_ = {};
  call_usage_ = {};
  session_usage_ = session_before_call_;
  send_token_stats();
}

const Usage& TokenAccounting::end_call() {
  if (evidence_.reported.has_output()) evidence_.streamed = {};
  recount();
  return call_usage_;
}

void TokenAccounting::end_run(const chat::ReplyMetadata& last_reply) const {
  if (log::enabled(log::Level::Debug)) {
    log::sdk::debug(
        "[TokenStats] Execution Finished | Final Req({}) | Final Ses({}) | Server(response_id:{}, "
        "model:{}, fingerprint:{}, created:{})",
        run_usage().counts_text(), session_usage_.counts_text(),
        optional_text(last_reply.response_id), optional_text(last_reply.model),
        optional_text(last_reply.system_fingerprint), optional_text(last_reply.created));
  }
  send_token_stats();
}

void TokenAccounting::send_token_stats() const {
  report_(event::TokenStats{.request = call_usage_, .session = session_usage_});
}

void TokenAccounting::send_throttled_token_stats() {
  const Instant now = clock_.now();
  if (unsent_tokens_ < THROTTLE_TOKENS && now - last_throttled_send_ < THROTTLE_PAUSE) return;
  unsent_tokens_ = 0;
  last_throttled_send_ = now;
  send_token_stats();
}

void TokenAccounting::recount() {
  const Usage& reported = evidence_.reported;
  call_usage_ = sum(reported, evidence_.streamed);
  if (!reported.has_input()) call_usage_.input_tokens = evidence_.input_estimate;
  call_usage_.estimated = !reported.has_input() || !reported.has_output();
  session_usage_ = sum(session_before_call_, call_usage_);
}

Usage TokenAccounting::run_usage() const { return sum(run_before_call_, call_usage_); }

Usage add_usage(const Usage& left, const Usage& right) { return sum(left, right); }

Usage usage_of_reply(const chat::TokenUsage& reported, std::uint32_t input_estimate,
                     std::uint32_t output_estimate) {
  Usage usage = narrowed(reported);
  usage.estimated = !usage.has_input() || !usage.has_output();
  if (!usage.has_input()) usage.input_tokens = input_estimate;
  if (!usage.has_output()) usage.output_tokens = output_estimate;
  return usage;
}

}  // namespace zelvane::agent
