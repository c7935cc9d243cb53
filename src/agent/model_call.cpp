/*
 * Makes one request to the model and gathers its streamed chunks into a reply. The ask method
 * opens the stream, reads it to the end into reply_ and pending_calls_, then adds calls written as
 * text and settles the ids of them all. As chunks arrive, their text goes to the report callback
 * and the token accounting, and the thinking and answering stages move from NotBegun through Open
 * to Ended. After a failure, retry_after_failure puts the error to the turn's RetryPlan and gives
 * back either a retry or the final failure, worded by whether started_ was set.
 */
#include "agent/model_call.h"

#include "base/log.h"
#include "base/record.h"
#include "base/secrets.h"
#include "providers/retry_policy.h"

namespace zelvane::agent {
namespace {

using providers::StreamErrorKind;

Failure read_failure(const Error& cause) {
  return fail(cause.wrapped("Error reading stream chunk"));
}

Failure broken_stream(const providers::StreamError& problem) {
  if (!problem.error.is(ErrorKind::ContextLimit)) return read_failure(problem.error);
  log::warn("Context window exceeded detected in stream chunk: {}", problem.error);
  return read_failure(problem.error.prefixed("CONTEXT_LIMIT_EXCEEDED"));
}

// A request that was refused as it stands, and will be refused so again.
bool is_rejected(const Error& error) {
  return error.is(ErrorKind::InvalidRequest) || error.is(ErrorKind::ContextLimit) ||
         error.is(ErrorKind::OutputLimit) || error.is(ErrorKind::ReasoningRefused);
}

// Why a request that could not start is not tried again.
Failure unstarted(const Error& error, int attempts, const Agent& agent) {
  // RetryPlan puts the same question to a failure before it counts tries, so a passing one gets
  // here once its tries are used up. After three retries, attempts is 4, as the first request
  // counts too.
  if (providers::may_succeed_later(error)) {
    log::error("[Agent] stream_chat failed after {} attempts, aborting. err={}", attempts, error);
    return fail(error.wrapped("Failed to initiate LLM stream after max retries"));
  }
  if (!is_rejected(error)) {
    log::error("[Agent] stream_chat failed in a way that no retry can fix, aborting. err={}",
               error);
    return fail(error.wrapped("Failed to initiate LLM stream"));
  }
  log::error(
      "[Agent] stream_chat returned non-retriable client error (invalid request), aborting "
      "immediately. err={}",
      error);
  if (error.is(ErrorKind::ContextLimit)) {
    // A local server has the window it was started with, which no catalog knows.
    return fail(error.wrapped(fmt::format(
        "LLM request rejected (invalid request error): the conversation does not fit the model's "
        "context window; give the window that its server holds {}",
        agent.window_setting())));
  }
  return fail(
      error.wrapped("LLM request rejected (invalid request error): "
                    "check message history or request parameters"));
}

}  // namespace

Result<RetryPlan::Retry> ModelCall::retry_after_failure(const Error& error, RetryPlan& plan,
                                                        const Agent& agent) const {
  const std::optional<RetryPlan::Retry> retry = plan.after_failure(error);
  // Must come before unstarted, whose wording is for a stream that never opened. An error from an
  // open stream goes out as it is, since read_failure has already wrapped the stream's own errors.
  if (!retry && started_) return fail(error);
  if (!retry) return unstarted(error, plan.attempts_made(), agent);
  // Tested before refitted, because a retry with an output cap has refitted set as well and would
  // otherwise be logged as a context window problem. These three kinds of retry have no delay and
  // return before the user is told anything.
  if (retry->output_cap) {
    log::info("[Agent] The model allows at most {} output tokens; asking again for that many",
              *retry->output_cap);
    return *retry;
  }
  if (retry->without_reasoning) {
    log::info(
        "[Agent] The service refused the reasoning sent back with the calls; asking again "
        "without it. err={}",
        error);
    return *retry;
  }
  if (retry->refitted) {
    log::info(
        "[Agent] The request did not fit the server's context window; asking again for an "
        "output that fits. err={}",
        error);
    return *retry;
  }
  log::warn("[Agent] stream_chat failed (attempt {}/{}), retrying in {}ms. err={}", retry->number,
            retry->most, retry->delay.count(), error);
  report_(event::Text{
      fmt::format("\n\n⚠️ [Agent] Request failed ({}), retrying in {}ms ({}/{})...\n",
                  retry->category, retry->delay.count(), retry->number, retry->most)});
  return *retry;
}

Result<ModelReply> ModelCall::ask(const Agent& agent, const Context& context) {
  TRY(auto stream, open_stream(agent, context));
  TRY(read_stream(stream, context));
  // Calls written as text take no reasoning back.
  if (pending_calls_.empty()) reply_.reasoning_field.reset();
  // Has to follow the check above: it adds to pending_calls_, so run earlier it would make text
  // calls look like protocol calls and keep the reasoning field. The added calls are numbered
  // after the highest index present, so after 0 and 2 comes 3.
  take_text_tool_calls(reply_.answer, pending_calls_);
  reply_.calls = finish_tool_calls(std::move(pending_calls_));
  reply_.metadata = stream.metadata();
  // A member is not moved implicitly on return, so the move avoids a copy. It leaves reply_ spent,
  // as the move above does pending_calls_.
  return std::move(reply_);
}

Result<providers::ChatChunkStream> ModelCall::open_stream(const Agent& agent,
                                                          const Context& context) {
  const providers::ToolDefinitions& tools = agent.tool_offer().definitions;
  TRY(const std::uint64_t output_tokens, agent.request_output_tokens());
  TRY(auto stream, agent.provider_handle().stream_chat(agent.history(), &tools, output_tokens,
                                                       agent.reasoning_kept_since(), context));
  // Set only once the stream is open, so a failure in either step above still counts as a request
  // that could not start.
  started_ = true;
  return stream;
}

Result<void> ModelCall::read_stream(providers::ChatChunkStream& stream, const Context& context) {
  std::optional<Error> last_skipped;
  while (auto item = stream.next(context)) {
    // A burst of chunks is read without waiting, so the stream itself need not notice a cancel.
    TRY(context.check());
    if (*item) {
      take_chunk(**item);
    } else if (item->error().kind == StreamErrorKind::MissingChoices) {
      last_skipped = item->error().error;
      log::warn("Skipping malformed stream chunk without choices: {}", *last_skipped);
    } else {
      // A reply that the provider refused to go on with has ended: what it gave is shown.
      if (item->error().error.is(ErrorKind::Refused)) end_stages();
      // After other failures an open stage stays open until end_stages is called.
      return broken_stream(item->error());
    }
  }
  // A skipped chunk fails the reply only if nothing else came. One bad chunk and then "Hi"
  // succeeds; one bad chunk alone fails with that chunk's error. A finish reason by itself counts
  // as something said.
  const bool said_nothing = reply_.answer.empty() && reply_.reasoning.empty() &&
                            pending_calls_.empty() && !reply_.finish_reason;
  if (said_nothing && last_skipped) return read_failure(*last_skipped);
  return {};
}

void ModelCall::take_chunk(chat::ChatChunk& chunk) {
  // Logged first, while the chunk is whole: the finish reason is moved out of it below.
  if (log::enabled(log::Level::Debug)) log_chunk(chunk);
  if (chunk.usage) tokens_.calibrate(*chunk.usage);
  if (chunk.reasoning_content) {
    take_text(ResponseStage::Thinking, *chunk.reasoning_content, reply_.reasoning);
    if (chunk.reasoning_field) reply_.reasoning_field = chunk.reasoning_field;
  }
  if (chunk.content) {
    // Does nothing if no thinking was begun. Reasoning that arrives after this has ended the stage
    // is still added to the reply and reported, but the stage is not opened again.
    end_stage(ResponseStage::Thinking);
    take_text(ResponseStage::Answering, *chunk.content, reply_.answer);
  }
  parse_tool_calls(chunk.tool_calls, pending_calls_);
  if (chunk.finish_reason) reply_.finish_reason = std::move(*chunk.finish_reason);
}

// A token may come in pieces, one to a chunk: each text is scrubbed with the pieces before in view.
void ModelCall::log_chunk(const chat::ChatChunk& chunk) {
  // Scrubbing works on a copy, so the reply is built from the unaltered text.
  chat::ChatChunk logged = chunk;
  if (logged.reasoning_content) {
    logged.reasoning_content = logged_.reasoning.next(*logged.reasoning_content);
  }
  if (logged.content) logged.content = logged_.content.next(*logged.content);
  for (chat::ToolCallPiece& piece : logged.tool_calls) {
    // Pieces of several calls may interleave, so each call index has its own scrubber, created at
    // its first piece.
    piece.arguments = logged_.arguments[piece.index].next(piece.arguments);
  }
  log::debug("Received chunk: {}", write_json_text(logged));
}

void ModelCall::take_text(ResponseStage stage, std::string_view piece, std::string& text) {
  // Comes before the empty check, so an empty piece still opens its stage.
  begin_stage(stage);
  if (piece.empty()) return;
  text += piece;
  tokens_.add_text(stage, piece);
  report_(event::Text{piece});
  tokens_.send_throttled_token_stats();
}

void ModelCall::end_stages() {
  end_stage(ResponseStage::Thinking);
  end_stage(ResponseStage::Answering);
}

void ModelCall::begin_stage(ResponseStage stage) {
  // A stage that is open or ended is left alone, so each start is reported at most once.
  if (progress_of(stage) != Progress::NotBegun) return;
  progress_of(stage) = Progress::Open;
  report_(event::StageChanged{stage});
  tokens_.send_token_stats();
}

void ModelCall::end_stage(ResponseStage stage) {
  if (progress_of(stage) != Progress::Open) return;
  progress_of(stage) = Progress::Ended;
  report_(event::StageEnded{stage});
  tokens_.send_token_stats();
}

// Returns a reference, through which begin_stage and end_stage write the new state.
ModelCall::Progress& ModelCall::progress_of(ResponseStage stage) {
  return stage == ResponseStage::Thinking ? thinking_ : answering_;
}

}  // namespace zelvane::agent
