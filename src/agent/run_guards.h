#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/model_call.h"
#include "base/clock.h"

namespace zelvane::agent {

// Keeps one run from going on for ever. Each question uses up some of the run's allowance, and the
// user is told when a limit ends it. Not thread-safe.
class RunGuards {
 public:
  RunGuards(std::string_view session_id, const StreamCallback& report, const Clock& clock);

  // Time goes by the clock, so waits for tools and for the user count too. It is looked at only
  // here, between rounds: a call that the user allowed late still runs, and its result is kept.
  bool allow_round();
  // Not once the model has repeated the same calls too often.
  bool allow_calls(std::span<const PendingToolCall> calls);
  // For a reply that holds nothing but reasoning.
  bool allow_reasoning_retry(const ModelReply& reply);
  // For a reply that the output limit cut off.
  bool allow_continuation();
  // For a reply that stopped without a word.
  bool allow_empty_retry();

 private:
  using CallSet = std::vector<std::pair<std::string, std::string>>;  // Names and arguments, sorted.

  void notify(std::string_view notice) const { report_(event::Text{notice}); }

  std::string_view session_id_;
  const StreamCallback& report_;
  const Clock& clock_;
  Instant deadline_;
  int rounds_ = 0;
  CallSet previous_calls_;
  int repetitions_ = 0;
  int reasoning_retries_ = 0;
  int continuations_ = 0;
  int empty_retries_ = 0;
};

}  // namespace zelvane::agent
