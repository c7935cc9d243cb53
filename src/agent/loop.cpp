#include "agent/loop.h"

#include <utility>

#include "agent/model_call.h"
#include "agent/run_guards.h"
#include "agent/token_accounting.h"
#include "agent/tool_call.h"
#include "base/function.h"
#include "base/log.h"
#include "base/text.h"
#include "store/token_store.h"

namespace zelvane::agent {
namespace {

using chat::MessageRole;

constexpr std::string_view ANSWER_PROMPT =
    "Please continue and provide your response based on your reasoning above.";
constexpr std::string_view CONTINUATION_PROMPT =
    "The previous response was cut off due to token limits. "
    "Please continue from where you left off.";

enum class Next { AskAgain, Stop };

chat::MessagePtr assistant_message(const ModelReply& reply) {
  chat::OpenAiMessage message{.role = MessageRole::Assistant, .content = reply.answer};
  if (!reply.reasoning.empty()) message.reasoning_content = reply.reasoning;
  if (!reply.reasoning.empty() && !reply.calls.empty())
    message.reasoning_field = reply.reasoning_field;
  if (!reply.calls.empty()) message.tool_calls.emplace();
  for (const PendingToolCall& call : reply.calls) {
    message.tool_calls->push_back(call.to_message_call());
  }
  return chat::share(std::move(message));
}

class Run {
 public:
  Run(Agent& agent, const RunCallbacks& callbacks, RetryPlan& retry_plan, const Context& context)
      : agent_(agent),
        callbacks_(callbacks),
        retry_plan_(retry_plan),
        context_(context),
        tokens_(agent.session_usage(), callbacks.stream_callback, context.clock()),
        guards_(agent.session_id(), callbacks.stream_callback, context.clock()) {}

  Result<AgentExecuteResult> execute() && {
    agent_.begin_turn();
    for (Next next = Next::AskAgain; next == Next::AskAgain;) {
      TRY(context_.check());
      if (!guards_.allow_round()) {
        TRY(check_not_cut());
        break;
      }
      TRY(next, play_round());
    }
    agent_.trim_pending_tool_calls();
    // Whoever sees the run end, as well as whoever it returns to, finds its model calls stored.
    store::wait_for_token_records();
    tokens_.end_run(last_metadata_);
    callbacks_.stream_callback(event::Finished{});
    return std::move(result_);
  }

 private:
  Result<Next> play_round() {
    std::optional<ModelCall> asked;
    TRY(const ModelReply reply, ask_model(asked));
    ModelCall& call = *asked;

    if (!reply.calls.empty() || !is_blank(reply.answer)) {
      agent_.append(assistant_message(reply));
      take_answer(reply.answer);
    } else if (!reply.reasoning.empty() && guards_.allow_reasoning_retry(reply)) {
      return ask_again_with(ANSWER_PROMPT);
    }
    if (!reply.calls.empty() && !guards_.allow_calls(reply.calls)) {
      TRY(check_not_cut());
      return Next::Stop;
    }

    call.end_stages();
    cut_call_.reset();
    if (reply.calls.empty()) return judge_final_reply(reply);
    TRY(run_tools(reply.calls, reply.finish_reason &&
                                   reply.finish_reason->is(chat::FinishReason::Kind::Length)));
    return Next::AskAgain;
  }

  // A turn that a guard stops while the model's calls keep being cut off by the output limit
  // fails with that reason, rather than ending as an answer of nothing.
  Result<void> check_not_cut() const {
    if (!cut_call_) return {};
    return fail(
        "The output limit cut off the model's call of {} before its arguments were complete, "
        "again and again; ask for smaller steps, or give the model more output "
        "(output_max_tokens)",
        *cut_call_);
  }

  // Asks until the model answers or the turn's retry plan gives up. `call` is the last request.
  Result<ModelReply> ask_model(std::optional<ModelCall>& call) {
    // Whether the request now being made goes without the reasoning that a refusal named.
    bool without_reasoning = false;
    const auto attempt = [&]() -> Result<ModelReply> {
      log::info("Calling LLM with {} messages", agent_.history().size());
      tokens_.begin_call(agent_.estimate_request_tokens(agent_.history()));
      call.emplace(callbacks_.stream_callback, tokens_);
      Result<ModelReply> asked = call->ask(agent_, context_);
      if (!asked) {
        tokens_.abandon_call();
        return asked;
      }
      retry_plan_.answered();
      agent_.record_token_usage(tokens_.end_call(), asked->metadata, context_);
      last_metadata_ = asked->metadata;
      return asked;
    };
    return ask_with_retries(context_, attempt, [&](const Error& error) {
      return retry_after(error, *call, without_reasoning);
    });
  }

  // After `call` failed with `error`: the retry that the turn's plan allows, a request made again
  // once the history is compacted, or the failure that ends the turn.
  Result<RetryPlan::Retry> retry_after(const Error& error, const ModelCall& call,
                                       bool& without_reasoning) {
    // A service that wants the reasoning back names it when it misses it, too.
    if (std::exchange(without_reasoning, false) && error.is(ErrorKind::InvalidRequest)) {
      agent_.send_reasoning_again();
    }
    if (error.is(ErrorKind::UnknownModel)) {
      Error unknown = agent_.explain_unknown_model(error, context_);
      // A cancel while the service's list was asked for ends the turn as any cancel does.
      TRY(context_.check());
      return fail(std::move(unknown));
    }
    agent_.learn_from_refusal(error);
    auto retried = call.retry_after_failure(error, retry_plan_, agent_);
    if (!retried && retry_plan_.compact_after(error)) {
      TRY(const bool compacted, callbacks_.compact_history(context_));
      if (compacted) {
        return RetryPlan::Retry{
            .category = "compacted", .delay = std::chrono::milliseconds(0), .number = 1, .most = 1};
      }
    }
    if (retried && retried->without_reasoning) {
      agent_.leave_out_reasoning();
      without_reasoning = true;
    }
    return retried;
  }

  Result<void> run_tools(std::span<const PendingToolCall> calls, bool reply_was_cut) {
    log::info("Tool calls detected: {}", calls.size());
    result_.tools_used = true;
    for (const PendingToolCall& call : calls) {
      TRY(context_.check());
      ToolAnswer answer =
          answer_tool_call(call, agent_.find_tool(call.name), callbacks_.tool_executor_callback,
                           context_, reply_was_cut);
      if (answer.cut) cut_call_ = call.name;
      if (answer.record) result_.tool_executions.push_back(std::move(*answer.record));
      agent_.append(chat::share({.role = MessageRole::Tool,
                                 .content = std::move(answer.content),
                                 .tool_call_id = call.id}));
    }
    return {};
  }

  Next judge_final_reply(const ModelReply& reply) {
    using enum chat::FinishReason::Kind;
    const std::optional<chat::FinishReason>& reason = reply.finish_reason;
    if (reason) log::info("Stream finished with reason: {}", reason->words);
    if (reason && reason->is(Length)) {
      if (!guards_.allow_continuation()) return Next::Stop;
      continues_answer_ = true;
      return ask_again_with(CONTINUATION_PROMPT);
    }
    const bool said_nothing = reason && reason->is(Stop) && is_blank(reply.answer);
    return said_nothing && guards_.allow_empty_retry() ? Next::AskAgain : Next::Stop;
  }

  // A reply that continues one cut off at its length limit adds to it: the user saw, and the
  // history holds, the whole answer. Any other reply, calls alone too, ends the continuation.
  void take_answer(const std::string& answer) {
    const bool continues = std::exchange(continues_answer_, false);
    if (answer.empty()) return;
    if (!continues) result_.final_text.clear();
    result_.final_text += answer;
  }

  Next ask_again_with(std::string_view prompt) {
    agent_.append(chat::make_message(MessageRole::User, std::string(prompt)));
    return Next::AskAgain;
  }

  Agent& agent_;
  const RunCallbacks& callbacks_;
  RetryPlan& retry_plan_;
  const Context& context_;
  TokenAccounting tokens_;
  RunGuards guards_;
  chat::ReplyMetadata last_metadata_;
  AgentExecuteResult result_;
  bool continues_answer_ = false;
  std::optional<std::string> cut_call_;  // The name of a call of the last round that was cut off.
};

}  // namespace

Result<AgentExecuteResult> agent_execute(Agent& agent, const RunCallbacks& callbacks,
                                         RetryPlan& retry_plan, const Context& context) {
  // The run's model calls are stored in the background; whoever it returns to finds them stored,
  // also after a failure.
  const ScopeExit stored([] { store::wait_for_token_records(); });
  return Run(agent, callbacks, retry_plan, context).execute();
}

Result<AgentExecuteResult> agent_execute(Agent& agent, const RunCallbacks& callbacks,
                                         const Context& context) {
  RetryPlan retry_plan;
  return agent_execute(agent, callbacks, retry_plan, context);
}

}  // namespace zelvane::agent
