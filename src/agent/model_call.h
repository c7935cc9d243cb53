#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/pending_calls.h"
#include "agent/retry_plan.h"
#include "agent/token_accounting.h"
#include "base/context.h"
#include "base/secrets.h"

namespace zelvane::agent {

struct ModelReply {
  std::string answer;  // Without the block of any tool calls that were written as text.
  std::string reasoning;
  // The member that the reasoning came under, where it came beside calls that the protocol made,
  // so that it can go back with them.
  std::optional<chat::ReasoningField> reasoning_field;
  std::vector<PendingToolCall> calls;
  std::optional<chat::FinishReason> finish_reason;
  chat::ReplyMetadata metadata;
};

// One request to the model, read to its end while its text, stages and token counts are reported.
// Not thread-safe.
class ModelCall {
 public:
  ModelCall(const StreamCallback& report, TokenAccounting& tokens)
      : report_(report), tokens_(tokens) {}

  // May be called once. Whether to try again after a failure is for the turn's RetryPlan to say
  // (`retry_after_failure`).
  Result<ModelReply> ask(const Agent& agent, const Context& context);

  // After `ask` failed with `error`: the retry that `plan` allows, announced to the user, or the
  // failure that ends the run. A request that could not start fails with a note on why it was not
  // tried again; one that broke off in its stream with the stream's error.
  Result<RetryPlan::Retry> retry_after_failure(const Error& error, RetryPlan& plan,
                                               const Agent& agent) const;

  // Reports the end of the stages that the reply left open.
  void end_stages();

 private:
  enum class Progress { NotBegun, Open, Ended };

  // The texts of the reply as the log has been given them: each streams in pieces of its own.
  struct LoggedTexts {
    StreamScrubber reasoning;
    StreamScrubber content;
    std::map<std::uint64_t, StreamScrubber> arguments;  // By the index of the call.
  };

  Result<providers::ChatChunkStream> open_stream(const Agent& agent, const Context& context);
  Result<void> read_stream(providers::ChatChunkStream& stream, const Context& context);
  void take_chunk(chat::ChatChunk& chunk);
  void log_chunk(const chat::ChatChunk& chunk);
  void take_text(ResponseStage stage, std::string_view piece, std::string& text);
  void begin_stage(ResponseStage stage);
  void end_stage(ResponseStage stage);
  Progress& progress_of(ResponseStage stage);

  const StreamCallback& report_;
  TokenAccounting& tokens_;
  bool started_ = false;  // The stream was opened.
  ModelReply reply_;
  PendingCalls pending_calls_;
  Progress thinking_ = Progress::NotBegun;
  Progress answering_ = Progress::NotBegun;
  LoggedTexts logged_;
};

}  // namespace zelvane::agent
