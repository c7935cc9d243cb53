/*
 * Checks token estimates and limits, then whole compactions, against a scripted model in place of
 * a provider. The fixture turns a history into a request, runs compact_session in a sandbox and
 * reads back both the new history and the question the model was sent. Its settings, request and
 * script are shared within a test, so a change made for one compaction holds for the following
 * ones until it is set again. The last test renders a transcript for the log without any model.
 */
#include "agent/compaction.h"

#include "agent/context_usage.h"
#include "agent/summary.h"
#include "agent/support_test.h"
#include "agent/transcript.h"
#include "catalog/models.h"

namespace zelvane::agent {
namespace {

using Settings = config::SessionCompactionConfig;

// Four ASCII characters to a token, so sizes in these tests read as tokens; each message costs a
// little more for its role and overhead.
std::string text_of(std::size_t tokens) { return std::string(tokens * 4, 'x'); }

// The unknown model gets a window of 131072. Less two margins of 10240 and the default reserve for
// the reply that is 106496, and 0.6 of it, rounded down, is 63897.
TEST(ContextUsage, DerivesItsLimitsFromTheWindow) {
  const auto limits = [](const Settings& settings) {
    const ContextUsage usage =
        compute_context_usage({}, settings, context_window_for_model("unheard-of"));
    return std::vector{usage.trigger_tokens, usage.hysteresis_trigger_tokens, usage.target_tokens};
  };
  EXPECT_THAT(limits({.sess_compress_min_remaining_budget_required = 10240,
                      .sess_compress_token_estimation_safety_margin = 10240,
                      .sess_compress_target_history_utilization_ratio = 0.6F}),
              ElementsAre(106496, 107520, 63897));
  // A reserve larger than the window takes it to 0, not below, and both limits are then raised to
  // 1.
  EXPECT_THAT(limits({.sess_compress_reserved_response_tokens = UINT32_MAX}),
              ElementsAre(1, 1025, 1));
  // In ratio mode the margins do not count: half of 131072 is 65536. A target ratio of 0 falls
  // back to the fixed target, 80000 by default.
  EXPECT_THAT(limits({.sess_compress_trigger_mode = "ratio",
                      .sess_compress_auto_compact_ratio = 0.5F,
                      .sess_compress_target_history_utilization_ratio = 0}),
              ElementsAre(65536, 66560, 80000));

  // The saving asked for is capped at a quarter of the window: 4000 of 16000, while a quarter of
  // 131072 is above the configured 10240.
  for (const auto& [window, saving] : {std::pair{16'000U, 4000U}, {131'072U, 10'240U}}) {
    const Settings settings{.sess_compress_min_token_reduction_required = 10'240};
    EXPECT_EQ(compute_context_usage({}, settings, window).min_saving_tokens, saving);
  }

  // A provider prefix is accepted before a model's id, but a leading space makes the id unknown
  // and gives the default window.
  for (const auto& [id, model] : catalog::model_catalog().presets_by_id) {
    EXPECT_EQ(context_window_for_model("provider:" + id), model.context_window);
    EXPECT_EQ(context_window_for_model(" " + id), 131072);
  }
}

// The 2 in each sum is one token for each role. At six bytes a token the texts, of 18 and 16
// bytes, cost 3 each; hybrid takes the larger count text by text, so 4 and 3, not the larger
// total.
TEST(ContextUsage, MeasuresByTheConfiguredStrategy) {
  const chat::History history{user("中文中文中文"), user("éééééééé")};
  const auto tokens = [&](const char* strategy) {
    return estimate_history_tokens(history, {.sess_compress_token_estimation_strategy = strategy,
                                             .sess_compress_message_overhead_tokens = 0,
                                             .sess_compress_token_bytes_per_token = 6});
  };
  EXPECT_EQ(tokens(" Bytes "), 2 + 3 + 3);
  EXPECT_EQ(tokens("model"), 2 + 4 + 2);
  EXPECT_EQ(tokens("hybrid"), 2 + 4 + 3);
}

// The row of costs follows a history that grows, loses its middle, shrinks or is replaced.
TEST(ContextUsage, AnEstimateOfOneHistoryAfterAnotherCountsEachAsANewOne) {
  const Settings settings;
  const auto a = user("first words");
  const auto b = assistant("an answer of some length");
  const auto c = user("中文 and more");
  const auto d = user("éééé");
  const std::vector<chat::History> histories = {
      {a}, {a, b}, {a, b, c}, {a, c}, {a, c, d, b}, {a}, {}, {d, c, b, a}, {d, c, b, a, a}};
  // One object serves the whole row, so each estimate starts from what the one before left behind.
  // After {a, b, c}, the history {a, c} reuses only a and counts c again.
  HistoryEstimate estimate;
  for (const chat::History& history : histories) {
    EXPECT_EQ(estimate(history, settings), estimate_history_tokens(history, settings));
  }
}

TEST(ContextUsage, CountsWhatARequestSendsOfCallsAndAlphabetsByTheirLetters) {
  const Settings settings{.sess_compress_message_overhead_tokens = 0};
  chat::OpenAiMessage asked{.role = chat::MessageRole::Assistant, .content = ""};
  asked.tool_calls.emplace();
  asked.tool_calls->push_back(
      {.id = "call_1",
       .name = "core_write",
       .arguments = chat::ToolArguments::from_value(Json{{"content", std::string(4000, 'x')}})});
  const std::uint32_t call = estimate_history_tokens(chat::History{chat::share(asked)}, settings);
  // The role, the empty text, and the call with its 4,000 characters of arguments.
  EXPECT_GE(call, 1000U);
  EXPECT_LE(call, 1015U);
  // Two bytes a letter, but about three letters a token, in every strategy.
  for (const char* strategy : {"bytes", "model", "hybrid"}) {
    Settings by = settings;
    by.sess_compress_token_estimation_strategy = strategy;
    // Of each word, five letters count as alphabet and the space does not: 500 letters at three a
    // token round up to 167, 100 spaces at four bytes make 25, and the role adds 1.
    std::string russian;
    for (int word = 0; word < 100; ++word) russian += "слово ";
    EXPECT_EQ(estimate_history_tokens(chat::History{user(russian)}, by), 1 + 167 + 25) << strategy;
  }
}

class CompactionTest : public ::testing::Test {
 protected:
  // A usable summary by default, so that only tests about the reply need a script of their own.
  CompactionTest() { summarizer_says(R"(<summary>{"goals":"g"}</summary>)"); }

  void summarizer_says(const std::string& text) {
    // The script runs later, when the request arrives, so it holds its own copy of the text.
    model.script = [text](std::size_t, Reply& reply) {
      const Json choice{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}};
      reply.send(200, dump_json({{"id", "r"},
                                 {"object", "chat.completion"},
                                 {"created", 1},
                                 {"model", "scripted"},
                                 {"choices", Json::array({choice})}}));
    };
  }

  // The request only views the history and the providers. Both are set anew for each call and must
  // not be read through the request afterwards.
  Result<CompactionOutcome> compact(const chat::History& history) {
    const ProviderConfigs providers{model.entry()};
    request.history = history;
    request.providers = providers;
    return compact_session(request, settings, sandbox.context());
  }

  // The content of the last message in the latest request, which carries the events. At least one
  // request must have been made, or the index wraps around.
  std::string last_question() const {
    return model.request(model.request_count() - 1)["messages"].back()["content"];
  }

  Sandbox sandbox;
  ScriptedModel model;
  Settings settings{.sess_compress_keep_last_tokens = 1000};
  CompactionRequest request{
      .provider_id = "openai", .model = "scripted", .context_window = 131072, .force = true};
  // The reply alone exceeds the 1000 tokens to keep, so the recent part begins with it. No user
  // prompt follows to open that part, so both messages are summarised.
  const chat::History long_history{user(text_of(900)), assistant(text_of(2000))};
};

// Each half leaves one condition unmet: first the history is far below the trigger and not forced,
// then it is forced but compaction is off.
TEST_F(CompactionTest, IsSkippedWhenDisabledOrNotDue) {
  request.force = false;
  EXPECT_EQ(must(compact(long_history)).messages, long_history);
  request.force = true;
  settings.sess_compress_enabled = false;
  EXPECT_EQ(must(compact(long_history)).messages, long_history);
  EXPECT_EQ(model.request_count(), 0);
}

TEST_F(CompactionTest, SummarisesTheOlderPartTogetherWithThePreviousSummary) {
  request.instructions = " Mind the tests. ";
  // Of the two session memories the later one wins, and the standing order between them is kept
  // apart from the conversation. The blank user message gets no number among the events.
  const chat::History history{
      session_memory_message({{"goals", "stale"}}),
      chat::make_message(MessageRole::System, "Standing order."),
      session_memory_message({{"goals", "explain </summary>"}}),
      user(" "),
      user("Please use my sk-0123456789"),
      assistant("Looking.", {"a", "b"}),
      result_of("a", R"({"tool_name":"probe","key_path":"k","success":true,"stdout":"abc"})"),
      result_of("b", "not JSON"),
      assistant(R"(Next <agent_tool_calls_json>[{"name":"ls"},{}]</agent_tool_calls_json> x)"),
      assistant(R"(Say `<agent_tool_calls_json>[{"name":"rm"}]</agent_tool_calls_json>`)"),
      user(text_of(900)),
      assistant(text_of(2000))};

  const CompactionOutcome outcome = must(compact(history));

  // The nameless call in event 5 is dropped, and the quoted block in event 6 stays text. Long
  // messages are cut to 800 characters here, which is text_of(200).
  EXPECT_EQ(last_question(),
            "<previous_summary_json>\n{\"goals\":\"explain </summary>\"}\n</previous_summary_json>"
            "\n\n<instructions>\nMind the tests.\n</instructions>\n\n<events>\n"
            "1. USER: PleaseREDACTED\n"
            "2. ASSISTANT: Looking.\n"
            "   TOOL_CALL: probe {\"id\":\"a\"}\n"
            "   TOOL_CALL: probe {\"id\":\"b\"}\n"
            "3. TOOL_RESULT: probe k ok - stdout=3B stderr=0B\n"
            "4. TOOL_RESULT: unknown fail\n"
            "5. ASSISTANT: Next\n\nx\n"
            "   TOOL_CALL: ls {}\n"
            "6. ASSISTANT: Say `<agent_tool_calls_json>[{\"name\":\"rm\"}]"
            "</agent_tool_calls_json>`\n"
            "7. USER: " +
                text_of(200) + "\n8. ASSISTANT: " + text_of(200) + "\n</events>");
  // What stays word for word would open with the assistant's reply, so that goes as well.
  ASSERT_THAT(outcome.messages, ElementsAre(history[1], ::testing::_));
  EXPECT_EQ(outcome.messages[1]->content,
            "<session_memory>\n<summary>\n{\n  \"goals\": \"g\"\n}\n</summary>\n</session_memory>");
  EXPECT_TRUE(outcome.summarized && outcome.sufficient_reduction);
}

// Two messages of 700 tokens already exceed the budget of 1000. The second is still kept while the
// turns are below the default minimum; with a minimum of 1 the newest alone is enough.
TEST_F(CompactionTest, OvershootsTheBudgetOnlyForTheMinimumOfTurns) {
  const chat::History history(4, user(text_of(700)));
  EXPECT_EQ(roles_of(must(compact(history)).messages), "system user user");
  settings.sess_compress_recent_min_turns = 1;
  EXPECT_EQ(roles_of(must(compact(history)).messages), "system user");

  const CompactionOutcome nothing_old = must(compact({user("Hello.")}));
  EXPECT_FALSE(nothing_old.summarized || nothing_old.sufficient_reduction);
  // The two compactions before made one request each; the lone greeting stays whole and asks
  // nothing of the model.
  EXPECT_EQ(model.request_count(), 2);
}

// The budget runs out at the second result, whose call is older. The start moves past it to the
// last reply, and as no user prompt follows, that leaves too.
TEST_F(CompactionTest, SummarisesResultsWithTheirCall) {
  const auto outcome = must(compact({user("u"), assistant("", {"a", "b"}), result_of("a"),
                                     result_of("b", text_of(2000)), assistant("Done.")}));
  EXPECT_EQ(roles_of(outcome.messages), "system");
  EXPECT_THAT(last_question(), HasSubstr("4. TOOL_RESULT"));
}

TEST_F(CompactionTest, ShrinksToTheTargetButKeepsTheRunningTurn) {
  settings.sess_compress_target_history_utilization_ratio = 0;
  settings.sess_compress_target_tokens = 400;
  // Either way the running turn exceeds the target of 400. The reply of 1200 characters is under
  // the limit for one text and stays whole; the one of 8000 is cut to its first and last 1000.
  for (const std::size_t reply_tokens : {300, 2000}) {
    const chat::History history{user(text_of(2000)), user(text_of(150)),
                                assistant(text_of(reply_tokens)), assistant(text_of(100))};
    // Without a prompt to open it, the reply that would stay alone goes too.
    request.kept_prompt = nullptr;
    EXPECT_THAT(must(compact(history)).messages, ElementsAre(::testing::_));
    EXPECT_THAT(last_question(), HasSubstr("4. ASSISTANT: xxx"));
    // The running turn stays, its replies too, with a text too large for the target shortened.
    request.kept_prompt = history[1];
    const chat::History kept = must(compact(history)).messages;
    // Only the message before the running prompt is summarised, so there is no second event.
    EXPECT_THAT(last_question(),
                ::testing::AllOf(HasSubstr("1. USER: xxx"), ::testing::Not(HasSubstr("2. "))));
    ASSERT_THAT(kept, ElementsAre(::testing::_, history[1], ::testing::_, history[3]));
    if (reply_tokens == 300) {
      EXPECT_EQ(kept[2], history[2]);
    } else {
      EXPECT_THAT(kept[2]->content, HasSubstr("... [6000 of 8000 characters left out to fit"));
    }
  }
}

// The prompt is the first message, so nothing can leave. The large texts are then shortened
// although the turn would fit into the target, and with no events there is neither a request nor a
// session memory.
TEST_F(CompactionTest, ShortensTheRunningTurnWhenNothingOlderCanLeave) {
  const chat::History history{user("Append the parts."), assistant(text_of(3000), {"a"}),
                              result_of("a", text_of(3000)), assistant("", {"b"}),
                              result_of("b", "Appended.")};
  request.kept_prompt = history[0];
  const CompactionOutcome outcome = must(compact(history));
  EXPECT_EQ(model.request_count(), 0);
  EXPECT_EQ(roles_of(outcome.messages), "user assistant tool assistant tool");
  EXPECT_EQ(outcome.messages[0], history[0]);
  // Only texts are cut: calls and the ids that tie results to them must survive, or the pairs
  // would no longer match.
  EXPECT_EQ(outcome.messages[1]->tool_calls, history[1]->tool_calls);
  EXPECT_LT(outcome.messages[1]->content.size(), history[1]->content.size());
  EXPECT_LT(outcome.messages[2]->content.size(), history[2]->content.size());
  EXPECT_EQ(outcome.messages[2]->tool_call_id, history[2]->tool_call_id);
  EXPECT_EQ(outcome.messages[3], history[3]);
  EXPECT_EQ(outcome.messages[4], history[4]);
  EXPECT_TRUE(outcome.sufficient_reduction);
}

// The target for so small a window has no room even for the newest message, so all 100 leave. At
// 800 characters each they would still be about 20000 tokens, so the middle of the events is cut
// and both ends stay.
TEST_F(CompactionTest, CutsWhatLeavesToFitTheSummarisersWindow) {
  request.context_window = 8192;
  const chat::History history(100, user(text_of(1000)));
  const CompactionOutcome outcome = must(compact(history));
  EXPECT_EQ(roles_of(outcome.messages), "system");
  const std::string question = last_question();
  EXPECT_THAT(question, HasSubstr("\n1. USER: xxx"));
  EXPECT_THAT(question, HasSubstr("\n100. USER: xxx"));
  // At four bytes a token, with the reply it asks for.
  EXPECT_LT(question.size() / 4 + 2048, 8192U);
  EXPECT_EQ(model.request(model.request_count() - 1)["max_tokens"], 2048);
}

// A reply that is not JSON is kept under "raw" rather than lost, trimmed and with secrets removed.
// Tags in the wrong order do not count as tags.
TEST_F(CompactionTest, KeepsAReplyOfAnotherFormAsText) {
  const std::pair<const char*, const char*> cases[] = {
      {"<summary> prose </summary>", R"({"raw":"prose"})"},
      {"</summary>1<summary>", R"({"raw":"</summary>1<summary>"})"},
      {"key sk-0123", R"({"raw":"REDACTED"})"}};
  for (const auto& [reply, summary] : cases) {
    summarizer_says(reply);
    EXPECT_EQ(dump_json(read_session_memory(*must(compact(long_history)).messages[0]).value()),
              summary);
  }
}

TEST_F(CompactionTest, FailsWithoutASummary) {
  for (const char* silence : {" \n", "<summary>\n</summary>"}) {
    summarizer_says(silence);
    EXPECT_EQ(error_of(compact(long_history)).message(), "summariser returned an empty reply");
  }
  // Valid JSON is still refused when nothing in it says anything, however deep the empty values
  // lie.
  for (const char* nothing :
       {"<summary>{}</summary>", "<summary>null</summary>", R"(<summary>" "</summary>)",
        R"(<summary>{"goal": "", "files": [], "notes": {"a": null}}</summary>)"}) {
    summarizer_says(nothing);
    EXPECT_EQ(error_of(compact(long_history)).message(), "summariser returned an empty summary");
  }
  // The provider's own words must reach the caller through the error.
  model.script = [](std::size_t, Reply& reply) { reply.send(401, "Who are you?"); };
  EXPECT_THAT(error_of(compact(long_history)).describe(), HasSubstr("Who are you?"));
}

TEST(Transcript, IsScrubbedAndBoundedForTheLog) {
  const chat::History history{
      user(" Hi "),
      chat::share({.role = MessageRole::Assistant, .reasoning_content = "I will use api_key 1"})};
  EXPECT_EQ(render_messages_for_compaction(history),
            "[1] user\nHi\n\n[2] assistant\n\n\n<thinking>\nI wREDACTED");
  // The 80000 characters put in come out bounded.
  EXPECT_EQ(render_messages_for_compaction(chat::History{user(text_of(20'000))}).size(), 50'003);
}

}  // namespace
}  // namespace zelvane::agent
