#pragma once

#include <cstdint>
#include <string_view>

#include "agent/run_records.h"
#include "base/clock.h"
#include "chat/chunk.h"

namespace zelvane::agent {

// Keeps the token counts of one run live: estimates stand in until the provider reports its own.
// The session's counts always include the current call. Not thread-safe.
class TokenAccounting {
 public:
  TokenAccounting(TokenUsageSnapshot& session_usage, const StreamCallback& report,
                  const Clock& clock);

  void begin_call(std::uint32_t input_estimate);
  // Counts a streamed piece of text, without sending statistics.
  void add_text(ResponseStage stage, std::string_view piece);
  // Providers report cumulatively, some on every chunk, so the largest of each count holds.
  void calibrate(const chat::TokenUsage& usage);
  // The call's final counts.
  const TokenUsageSnapshot& end_call();
  // A call that ended without a reply, failed or cancelled, counts nothing.
  void abandon_call();
  void end_run(const chat::ReplyMetadata& last_reply) const;

  void send_token_stats() const;
  // Sends them only after enough text or time, so that a fast stream does not double its events.
  void send_throttled_token_stats();

 private:
  // What is known of the current call.
  struct Evidence {
    std::uint32_t input_estimate = 0;
    TokenUsageSnapshot reported;
    TokenUsageSnapshot streamed;  // Estimates of the text since output was last reported.
  };

  void recount();
  TokenUsageSnapshot run_usage() const;

  TokenUsageSnapshot& session_usage_;
  const StreamCallback& report_;
  const Clock& clock_;

  Evidence evidence_;
  TokenUsageSnapshot call_usage_;
  TokenUsageSnapshot run_before_call_;
  TokenUsageSnapshot session_before_call_;

  std::uint32_t unsent_tokens_ = 0;
  Instant last_throttled_send_;
};

// Each count added; the sum is estimated when the second part is.
TokenUsageSnapshot add_usage(const TokenUsageSnapshot& left, const TokenUsageSnapshot& right);

// The counts of a whole reply: the provider's where it reported them, else the estimates.
TokenUsageSnapshot usage_of_reply(const chat::TokenUsage& reported, std::uint32_t input_estimate,
                                  std::uint32_t output_estimate);

}  // namespace zelvane::agent
