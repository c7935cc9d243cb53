/*
 * Runs the agent loop against a scripted model and checks what it sends, runs, stores and shows. A
 * test sets the model's replies, `run` builds an agent with one probe tool and plays a whole turn,
 * and `watch` folds the stream's events into a trace that can be compared as text. The model, the
 * clock, the trace and the list of executed calls outlive a run, so a test that runs several times
 * sees them add up. Further tests exercise the retry plan and the reading of calls written as text
 * without a loop.
 */
#include "agent/loop.h"

#include "agent/pending_calls.h"
#include "agent/retry_plan.h"
#include "agent/support_test.h"
#include "base/text.h"

namespace zelvane::agent {
namespace {

using namespace std::chrono_literals;

constexpr char OPENAI_END[] = "data: [DONE]\n\n";
// Carries a finish reason of its own, which the loop needs before it will treat a blank reply as
// an empty answer worth one retry.
constexpr char GEMINI_END[] = "data: {\"candidates\":[{\"finishReason\":\"STOP\"}]}\n\n";

// A null `finish_reason` marks a piece in the middle of a reply, so several chunks can be strung
// together into one stream.
std::string chunk(const Json& delta, const Json& finish_reason = nullptr) {
  const Json choice{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}};
  return "data: " + dump_json({{"id", "reply-1"}, {"choices", Json::array({choice})}}) + "\n\n";
}

std::string says(const std::string& text, const char* finish_reason = "stop") {
  return chunk({{"content", text}}, finish_reason);
}

// One piece of a call. Pieces with the same `index` belong to one call, and a later piece may pass
// null for `id` and `name`, as a streaming server does. No finish reason is sent with it.
std::string calls(const std::string& arguments, int index = 0, const Json& id = "c",
                  const Json& name = "probe") {
  const Json call{
      {"index", index}, {"id", id}, {"function", {{"name", name}, {"arguments", arguments}}}};
  return chunk({{"tool_calls", Json::array({call})}});
}

// The OpenAI protocol carries no reasoning, so the tests of that speak Gemini's.
std::string gemini_says(const Json& part) {
  const Json candidate{{"content", {{"role", "model"}, {"parts", Json::array({part})}}}};
  return "data: " + dump_json({{"candidates", Json::array({candidate})}}) + "\n\n";
}

// This protocol sends bare JSON lines rather than `data:` events, and `done` makes this one line a
// whole reply.
std::string ollama_line(const Json& message) {
  return dump_json({{"model", "scripted"}, {"message", message}, {"done", true}}) + "\n";
}

class LoopTest : public ::testing::Test {
 protected:
  // The last reply is repeated for as long as the loop asks.
  void reply_with(std::vector<std::string> replies, std::string ending = OPENAI_END) {
    // `index` counts the model's requests across all runs of a test, not within one run. `replies`
    // must hold at least one entry, or the subtraction wraps around.
    model.script = [replies, ending](std::size_t index, Reply& reply) {
      reply.stream(replies[std::min(index, replies.size() - 1)] + ending);
    };
  }

  // Starts from a new agent whose history is just "Go.", so nothing learnt or said in an earlier
  // run of the same test carries over through the agent.
  Result<AgentExecuteResult> run(const std::string& provider_id = "openai") {
    const auto probe = [this](std::string_view arguments, const Context&) {
      executed.emplace_back(arguments);
      // Comes after the call is noted, so a test that cancels or moves the clock here still finds
      // the call in `executed`.
      during_tool();
      return tools::ToolResult{.stdout_text = "probed"};
    };
    agent = must(Agent::create(
        {.session_id = "s",
         .device_id = "device",
         .provider_configs = {model.entry(provider_id)},
         .provider_id = provider_id,
         .model = "scripted",
         .tools = {std::make_shared<ProbeTool>("probe", tools::ToolKind::Read, probe)}}));
    agent->append(user("Go."));
    return agent_execute(*agent, {.stream_callback = std::bind_front(&LoopTest::watch, this)},
                         sandbox.context().with_stop(cancel.get_token()));
  }

  // Stages become tags around the text shown in them, which lets one string comparison check both
  // content and order. Of the token statistics only the latest are kept.
  void watch(const AgentStreamEvent& happening) {
    if (const auto* text = std::get_if<event::Text>(&happening)) trace += text->text;
    if (const auto* begun = std::get_if<event::StageChanged>(&happening)) {
      trace += fmt::format("<{}>", name_of(begun->stage));
    }
    if (const auto* ended = std::get_if<event::StageEnded>(&happening)) {
      trace += fmt::format("</{}>", name_of(ended->stage));
    }
    if (const auto* stats = std::get_if<event::TokenStats>(&happening)) last_stats = *stats;
    if (std::holds_alternative<event::Finished>(happening)) trace += "<Finished>";
  }

  // Index 0 is the user's "Go.", so 1 is the first reply kept. The reference is into the current
  // agent's history.
  const chat::SharedMessage& message(std::size_t index) { return *agent->history().at(index); }

  Sandbox sandbox;
  ScriptedModel model;
  // A stop once requested cannot be taken back: later runs in the same test would start cancelled.
  std::stop_source cancel;
  std::function<void()> during_tool = [] {};
  std::unique_ptr<Agent> agent;
  std::vector<std::string> executed;
  std::string trace;
  event::TokenStats last_stats;
};

TEST_F(LoopTest, RunsTheCallsOfARoundInOrderAndFeedsBackTheirResults) {
  // The pieces arrive out of order on purpose: call 1 begins before call 0 and is finished after
  // it. The ids clash too, with "c" used twice and "c_2" already taken by call 3.
  reply_with({chunk({{"content", "Looking."}}) + calls(R"({"n":)", 1) + calls(" ", 0) +
                  calls("2}", 1, nullptr, nullptr) + calls("{\"cut", 2, "unknown") +
                  calls("{}", 3, "c_2", "absent"),
              says("Done.")});

  const auto result = must(run());

  EXPECT_EQ(result.final_text, "Done.");
  EXPECT_TRUE(result.tools_used);
  // Four calls are answered, but one of the two that never reached the probe leaves no execution
  // record.
  EXPECT_EQ(result.tool_executions.size(), 3);
  EXPECT_THAT(executed, ElementsAre("{}", R"({"n":2})"));
  EXPECT_EQ(trace, "<Answering>Looking.</Answering><Answering>Done.</Answering><Finished>");
  ASSERT_EQ(roles_of(agent->history()), "user assistant tool tool tool tool assistant");
  const std::string made_id = message(1).calls()[2].id;
  EXPECT_THAT(made_id, ::testing::MatchesRegex("call_[a-z0-9]{16}"));
  // Calls are ordered by index. The second "c" becomes "c_2", which pushes the given "c_2" on to
  // "c_2_2"; the id "unknown" is replaced by a made one. Blank arguments turn into `{}`, while the
  // cut ones stay a string because they do not parse.
  EXPECT_EQ(chat::write_tool_calls_json(message(1).calls()),
            R"([{"id":"c","name":"probe","arguments":{}},)"
            R"({"id":"c_2","name":"probe","arguments":{"n":2}},)"
            R"({"id":")" +
                made_id +
                R"(","name":"probe","arguments":"{\"cut"},)"
                R"({"id":"c_2_2","name":"absent","arguments":{}}])");
  EXPECT_THAT(message(4).content, HasSubstr("PreValidation: invalid JSON args"));
  EXPECT_THAT(message(5).content, HasSubstr("Tool not found: absent"));
  // The user's message, the reply and four results: a refused call is answered to the model just
  // as one that ran.
  EXPECT_EQ(model.request(1)["messages"].size(), 6);

  agent->import_messages(agent->history());
  EXPECT_EQ(agent->history().size(), 7) << "every result must still find its call";
}

// The entry without a name is dropped, the other gets a made id, and the tagged block leaves a
// paragraph break where it stood.
TEST(PendingCalls, AreTakenOutOfAnAnswerThatWritesThemAsText) {
  std::string answer = R"(Before <agent_tool_calls_json>[{"id":"nameless"},)"
                       R"({"name":"probe","arguments":{"a":1}}]</agent_tool_calls_json> after)";
  PendingCalls pending;
  take_text_tool_calls(answer, pending);
  const auto found = finish_tool_calls(std::move(pending));
  EXPECT_EQ(answer, "Before\n\nafter");
  ASSERT_EQ(found.size(), 1);
  EXPECT_THAT(found[0].id, ::testing::MatchesRegex("call_[a-z0-9]{16}"));
  EXPECT_EQ(found[0].arguments, R"({"a":1})");
}

TEST_F(LoopTest, StopsAfterAHundredRounds) {
  model.script = [](std::size_t index, Reply& reply) {
    // Arguments that differ from round to round keep the guard against repeated calls from ending
    // the run sooner.
    reply.stream(calls(std::to_string(index)) + OPENAI_END);
  };
  must(run());
  EXPECT_EQ(model.request_count(), 100);
  EXPECT_THAT(trace, HasSubstr("Max iteration limit (100 rounds) reached"));
}

TEST_F(LoopTest, StopsAtTheFourthRoundOfTheSameCallsAndDropsIt) {
  // The same two calls swap places after the first round, so the guard has to compare them without
  // regard to order.
  reply_with({calls("1", 0) + calls("2", 1), calls("2", 0) + calls("1", 1)});
  must(run());
  EXPECT_EQ(model.request_count(), 4);
  // Three rounds of two calls ran. The fourth reply was appended before the guard refused it, and
  // the trimming at the end of the run takes it off again, which leaves a tool result last.
  EXPECT_EQ(executed.size(), 6);
  EXPECT_EQ(agent->history().back()->role, MessageRole::Tool);
  EXPECT_THAT(trace, HasSubstr("Tool call loop detected"));
}

TEST_F(LoopTest, StopsAfterHalfAnHour) {
  reply_with({calls("1"), calls("2"), calls("3")});
  // After one round 16 minutes have passed and the loop goes on; after two it is 32, over the
  // limit, so the third request is never made.
  during_tool = [this] { sandbox.clock().advance(16min); };
  must(run());
  EXPECT_EQ(model.request_count(), 2);
  EXPECT_THAT(trace, HasSubstr("Execution timed out (30min limit)"));
}

TEST_F(LoopTest, ContinuesACutOffAnswerThreeTimes) {
  // "max_tokens" must be read as the same kind of ending as "length". The third reply serves the
  // fourth request too, which makes one first answer and three continuations.
  reply_with({says("a", "length"), says("b", "max_tokens"), says("c", "length")});
  must(run());
  EXPECT_EQ(roles_of(agent->history()),
            "user assistant user assistant user assistant user assistant");
  EXPECT_THAT(trace, HasSubstr("Requesting continuation (3/3)"));
  EXPECT_THAT(trace, HasSubstr("Output truncated repeatedly"));
}

TEST_F(LoopTest, AsksOnceMoreAfterAnEmptyAnswer) {
  reply_with({says(" ")});
  EXPECT_EQ(must(run()).final_text, "");
  EXPECT_EQ(model.request_count(), 2);
  // A blank reply is not appended and the retry adds no prompt, so the history is as it was before
  // the run.
  EXPECT_EQ(roles_of(agent->history()), "user");
}

TEST_F(LoopTest, AsksTwiceForTheAnswerThatReasoningLeftOut) {
  reply_with({gemini_says({{"text", "Hm."}, {"thought", true}})}, GEMINI_END);
  must(run("gemini"));
  // The first two replies each add a prompt that asks for the answer. The third uses up the one
  // retry for an empty reply, which adds nothing, and the fourth ends the run.
  EXPECT_EQ(roles_of(agent->history()), "user user user");
  EXPECT_EQ(model.request_count(), 4) << "the third reply counts as empty, which is retried once";
}

TEST_F(LoopTest, EndsThinkingWhenTheAnswerBegins) {
  reply_with({gemini_says({{"text", "Hm."}, {"thought", true}}) + gemini_says({{"text", "Yes."}})},
             GEMINI_END);
  must(run("gemini"));
  EXPECT_EQ(trace, "<Thinking>Hm.</Thinking><Answering>Yes.</Answering><Finished>");
  // The reasoning is stored beside the answer in one message, not mixed into its text.
  EXPECT_EQ(message(1).reasoning_content, "Hm.");
}

TEST_F(LoopTest, ACancelSkipsTheRemainingCalls) {
  reply_with({calls("1", 0) + calls("2", 1)});
  during_tool = [this] { cancel.request_stop(); };
  // The first call finishes, as the loop looks for a cancel before each call and not during this
  // one.
  EXPECT_TRUE(error_of(run()).is(ErrorKind::Cancelled));
  EXPECT_THAT(executed, ElementsAre("1"));
  EXPECT_EQ(model.request_count(), 1);
}

TEST_F(LoopTest, ACancelledRequestIsNotRetried) {
  model.script = [this](std::size_t, Reply& reply) {
    cancel.request_stop();
    reply.stall();
  };
  EXPECT_TRUE(error_of(run("ollama")).is(ErrorKind::Cancelled));
  // A run that fails sends no `Finished`, and an empty trace also shows that no retry was
  // announced.
  EXPECT_EQ(trace, "");
}

TEST_F(LoopTest, SkipsOddEventsUnlessThereIsNothingElse) {
  const std::string odd = "data: {\"note\":1}\n\n";
  // One reply for each of the three runs below. The odd event lacks `choices`: beside a proper
  // answer it is passed over, alone it is the error. The last reply turns a finish reason into a
  // failure, which stands because the default `compact_history` declines.
  reply_with({odd + says("Fine."), odd, says("", "context_length_exceeded")});
  EXPECT_EQ(must(run()).final_text, "Fine.");
  EXPECT_THAT(error_of(run()).chain(),
              ElementsAre("Error reading stream chunk", HasSubstr("missing field `choices`")));
  EXPECT_THAT(error_of(run()).chain(),
              ElementsAre("Error reading stream chunk", StartsWith("CONTEXT_LIMIT_EXCEEDED: ")));
}

TEST_F(LoopTest, RetriesARequestThatCannotStart) {
  model.script = [](std::size_t index, Reply& reply) {
    // Requests 0 and 1 fail and 2 succeeds, which ends the first run. Requests 3 to 6 are the
    // second run's first try and three retries, and 7 is the third run's single try, as a 400 is
    // not repeated.
    if (index == 2) return reply.stream(ollama_line({{"role", "assistant"}, {"content", "Up."}}));
    reply.send(index == 7 ? 400 : 500, "down");
  };
  EXPECT_EQ(must(run("ollama")).final_text, "Up.");
  EXPECT_THAT(trace, HasSubstr("Request failed (server error), retrying in 2000ms (2/3)"));
  EXPECT_GT(sandbox.clock().skipped(), 2s);

  EXPECT_EQ(error_of(run("ollama")).message(), "Failed to initiate LLM stream after max retries");
  EXPECT_EQ(model.request_count(), 7);
  EXPECT_THAT(error_of(run("ollama")).message(), StartsWith("LLM request rejected"));
  EXPECT_EQ(model.request_count(), 8);
}

TEST(RetryPlan, FollowsTheKindOfTheFailureAndTheWaitAskedFor) {
  using std::chrono::seconds;
  const auto failure = [](ErrorKind kind, seconds asked = seconds(0)) {
    Error error("failed", kind);
    if (asked > seconds(0)) error.set_retry_after(asked);
    return error;
  };
  const auto plan_for = [](const Error& error) {
    RetryPlan plan;
    std::vector<std::string> retries;
    // Feeds the same failure in until the plan gives up, so each case lists its whole series of
    // waits. A plan that never gave up would hang here.
    while (const auto retry = plan.after_failure(error)) {
      retries.push_back(fmt::format("{} {} {}/{}", retry->category, retry->delay.count(),
                                    retry->number, retry->most));
    }
    return join(retries, ", ");
  };
  // The wait is the larger of the server's and the plan's own, which doubles from 1000 ms: with 2
  // s asked for, that gives 2000, 2000 and 4000. It is capped at 60000, so 90 s is cut short. An
  // output limit is retried at once, but not unless the refusal names a maximum. The kinds with an
  // empty string are not retried, even when a wait was asked for.
  const std::pair<Error, const char*> cases[] = {
      {failure(ErrorKind::RateLimited, seconds(20)),
       "rate limited 20000 1/3, rate limited 20000 2/3, rate limited 20000 3/3"},
      {failure(ErrorKind::RateLimited, seconds(2)),
       "rate limited 2000 1/3, rate limited 2000 2/3, rate limited 4000 3/3"},
      {failure(ErrorKind::Unavailable, seconds(90)),
       "server error 60000 1/3, server error 60000 2/3, server error 60000 3/3"},
      {failure(ErrorKind::Unavailable),
       "server error 1000 1/3, server error 2000 2/3, server error 4000 3/3"},
      {failure(ErrorKind::TimedOut),
       "network error 1000 1/3, network error 2000 2/3, network error 4000 3/3"},
      {failure(ErrorKind::Unreachable), "network error 1000 1/2, network error 1000 2/2"},
      {failure(ErrorKind::OutputLimit).set_allowed_maximum(8192), "output limit 0 1/1"},
      {failure(ErrorKind::OutputLimit), ""},
      {failure(ErrorKind::ContextLimit), ""},
      {failure(ErrorKind::Refused), ""},
      {failure(ErrorKind::InvalidRequest, seconds(5)), ""},
      {failure(ErrorKind::Other), ""},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(plan_for(error), expected);
}

TEST(RetryPlan, CountsEachRequestAfreshAndCompactsOnceForEachAnswer) {
  RetryPlan plan;
  const Error down("down", ErrorKind::Unavailable);
  ASSERT_TRUE(plan.after_failure(down));
  plan.answered();
  // Without `answered` this would be retry 2: an answer gives the next request its full number of
  // tries.
  EXPECT_EQ(plan.after_failure(down)->number, 1);

  const Error overflow("too long", ErrorKind::ContextLimit);
  // A failure of another kind neither allows a compaction nor uses up the one that the next line
  // gets.
  EXPECT_FALSE(plan.compact_after(down));
  EXPECT_TRUE(plan.compact_after(overflow));
  EXPECT_FALSE(plan.compact_after(overflow));
  // A turn that has gone on since may be compacted again.
  plan.answered();
  EXPECT_TRUE(plan.compact_after(overflow));
}

TEST_F(LoopTest, RecordsTheUsageOfEveryCall) {
  // Usage comes in an event with no choices after the reply. The 800 cached tokens are part of the
  // 1000 of the prompt, so 200 were not cached.
  const std::string usage =
      R"(data: {"choices":[],"usage":{"prompt_tokens":1000,"completion_tokens":50,)"
      R"("total_tokens":1050,"prompt_tokens_details":{"cached_tokens":800}}})"
      "\n\n";
  reply_with({calls("{}") + usage, says("Done.") + usage});
  must(run());

  EXPECT_EQ(last_stats.request, (TokenUsageSnapshot{1000, 800, 50}));
  // Both calls summed, where `request` above is the last call alone.
  EXPECT_EQ(last_stats.session, (TokenUsageSnapshot{2000, 1600, 100}));
  const store::TokenRecord& record = agent->last_token_record().value();
  // The record is of one call, so its hit rate is 800 of 1000.
  EXPECT_EQ(std::tuple(record.api_cost, record.cache_savings, record.cache_hit_rate),
            std::tuple(450.0, 600.0, 80.0));
  EXPECT_EQ(record.response_id, "reply-1");
  // The two calls' uncached input, 200 each. The report can be read at once because a run waits
  // for its records to be stored before it returns.
  EXPECT_EQ(must(store::read_token_report("device", sandbox.context())).device.input_total, 400);

  agent->clear_history();
  // Clearing the history resets the session's counts and the reported input, but the last call's
  // record stays readable.
  EXPECT_TRUE(agent->last_token_record());
  EXPECT_FALSE(agent->reported_input_tokens());
  EXPECT_EQ(agent->session_usage(), TokenUsageSnapshot());
}

}  // namespace
}  // namespace zelvane::agent
