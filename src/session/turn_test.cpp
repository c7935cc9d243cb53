/*
 * Each test sets up a scripted HTTP model and a probe tool, runs a turn through the fixture, then
 * checks the answer, the events sent, the requests the model got and the time that passed on the
 * sandbox's clock. The fixture reads its settings when a run begins, so provider, tool kind and
 * script are set before it. A run builds a new agent and session, but events, request numbers and
 * skipped time go on from one run to the next in the same test. Tests with several runs therefore
 * clear the events or subtract what was there before.
 */
#include "session/turn.h"

#include "agent/support_test.h"
#include "net/http.h"

// What is hard to reach through the module: long waits, exact moments, and what a tool is given.
namespace zelvane::session {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using std::chrono::seconds;
using enum CoreEventType;

constexpr std::string_view CALLS_PROBE =
    R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"probe","arguments":"{}"}}]})";
constexpr std::string_view SAYS_DONE = R"({"content":"Done."})";

// The connection is not kept: libcurl silently repeats a request whose reused connection dies.
void send_delta(Reply& reply, std::string_view delta) {
  // The doubled braces are fmt's escapes for single ones; only the lone `{}` takes the delta. The
  // reply gives no length, so its body ends where the connection closes.
  reply.send_raw(
      fmt::format("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"
                  R"(data: {{"choices":[{{"index":0,"delta":{},"finish_reason":"stop"}}]}})"
                  "\n\ndata: [DONE]\n\n",
                  delta));
}

// By default the model calls an editing tool, whose limit is 120 s, and then says "Done.".
class TurnTest : public ::testing::Test {
 protected:
  TurnTest() {
    // The index counts the requests of the whole test, not of one run. A second run gets the tool
    // call first again because the run before it used two requests: 0 and 1, then 2 and 3.
    model.script = [](std::size_t index, Reply& reply) {
      send_delta(reply, index % 2 == 0 ? CALLS_PROBE : SAYS_DONE);
    };
  }

  Result<agent::AgentExecuteResult> run(ApprovalMode approval = ApprovalMode::Agent) {
    // The arguments are copied, as the view need not outlive the call. A sleep cut short, by
    // cancellation or a time limit, makes the tool report failure.
    const auto probe = [this](std::string_view arguments, const Context& context) {
      tool_was_given = arguments;
      return tools::ToolResult{.success = context.sleep_for(tool_takes).has_value()};
    };
    // The assignment inside the list keeps a handle on the tool that the agent gets, so that a
    // test can ask for its last approval. Each run replaces it.
    auto agent = must(agent::Agent::create(
        {.session_id = "s",
         .provider_configs = {model.entry(provider_id)},
         .provider_id = provider_id,
         .model = "scripted",
         .tools = {probe_tool = std::make_shared<agent::ProbeTool>("probe", tool_kind, probe)}}));
    session = std::make_shared<Session>(
        std::move(agent),
        SessionState{.agent_mode = AgentMode::Build,
                     .approval_mode = approval,
                     .skills = {std::make_shared<skills::SkillRegistry>()}},
        agent::RuleRegistry(), std::make_shared<config::BuiltinConfig>(), store::WriterStart());
    // The reaction comes before the event is stored, as storing moves it away. It runs inside the
    // callback, so it can answer a question or cancel while the turn is still under way.
    session->set_subscriber([this](CoreEvent&& event) {
      react(event);
      events.push_back(std::move(event));
    });
    // `run` blocks until the turn has ended, so the events can be read as soon as this returns. A
    // stop once requested stays requested: a later run in the same test would start out cancelled.
    return Turn(session, "Go").run(sandbox.context().with_stop(cancel.get_token()));
  }

  // `Details` must be the type that events of this type carry, or `std::get` throws. The order of
  // arrival is kept.
  template <class Details>
  std::vector<Details> sent(CoreEventType type) const {
    std::vector<Details> found;
    for (const CoreEvent& event : events) {
      if (event.type == type) found.push_back(std::get<Details>(event.details));
    }
    return found;
  }

  // The clock moves before the answer is given, so the thinking time passes while the question is
  // open. `thought` is captured by value because the reaction outlives this call.
  void allow_calls_after(Duration thought) {
    react = [this, thought](const CoreEvent& event) {
      if (const auto* asked = std::get_if<ConfirmationDetails>(&event.details)) {
        sandbox.clock().advance(thought);
        session->confirmations().answer(asked->confirm.request_id, "1");
      }
    };
  }

  // Counts from the start of the test, over all its runs. Rounding to the nearest second absorbs
  // small extras: 2.3 s gives 2 s.
  seconds time_waited() { return std::chrono::round<seconds>(sandbox.clock().skipped()); }

  // Members are destroyed in reverse order, so the session, declared last, goes before the events
  // and the reaction that its subscriber uses.
  Sandbox sandbox;
  agent::ScriptedModel model;
  std::string provider_id = "openai";
  tools::ToolKind tool_kind = tools::ToolKind::Edit;
  Duration tool_takes = 0s;
  std::string tool_was_given;
  std::shared_ptr<agent::ProbeTool> probe_tool;
  std::function<void(const CoreEvent&)> react = [](const CoreEvent&) {};
  std::stop_source cancel;
  std::vector<CoreEvent> events;
  SessionPtr session;
};

TEST_F(TurnTest, AToolAtItsTimeLimitIsReportedAsFailedAndTheTurnGoesOn) {
  constexpr std::string_view TIMED_OUT = "Tool 'probe' callback timed out after 120s";
  tool_takes = 1h;
  EXPECT_EQ(must(run()).final_text, "Done.");

  // The hour is far past the limit, so a tool left to finish would show here as 3600 s.
  EXPECT_LE(time_waited(), 120s);
  for (const CoreEventType type : {ToolOutput, ToolEnd}) {
    EXPECT_EQ(sent<ToolDetails>(type).at(0).success, false);
    EXPECT_EQ(sent<ToolDetails>(type).at(0).response_summary, TIMED_OUT);
  }
  // Request 1 is the second one, in which the model is told how its tool call ended.
  EXPECT_THAT(dump_json(model.request(1)), HasSubstr(TIMED_OUT));
  EXPECT_FALSE(session->state()->tool_operation);
}

TEST_F(TurnTest, TheTimeLimitLeavesOutTheWaitForTheUser) {
  tool_takes = 60s;
  allow_calls_after(24h);
  must(run(ApprovalMode::ReadOnly));
  // The 24 h of thought and the tool's 60 s both pass on this clock, hence strictly more than 24
  // h. Counted together they would break the limit of 120 s; the tool's own 60 s does not.
  EXPECT_GT(time_waited(), 24h);
  EXPECT_EQ(sent<ToolDetails>(ToolEnd).at(0).success, true);
}

// The verdict goes beside the model's arguments, which reach the tool as the model wrote them.
TEST_F(TurnTest, TheToolIsToldOfTheVerdictBesideItsArguments) {
  allow_calls_after(0s);
  must(run(ApprovalMode::ReadOnly));
  EXPECT_EQ(tool_was_given, "{}");
  EXPECT_EQ(probe_tool->last_approval(), tools::Approval::Confirmed);

  must(run(ApprovalMode::Agent));
  // The events of the first run are still here, so one request in total means that the second run
  // asked nothing.
  EXPECT_EQ(sent<ConfirmationDetails>(ConfirmationRequested).size(), 1);
  EXPECT_EQ(tool_was_given, "{}");
  EXPECT_EQ(probe_tool->last_approval(), tools::Approval::Allowed);
}

TEST_F(TurnTest, ACallCancelledAsItStartsAsksNothing) {
  react = [this](const CoreEvent& event) {
    if (event.type == ToolStart) cancel.request_stop();
  };
  EXPECT_EQ(must(run(ApprovalMode::ReadOnly)).final_text, "");
  EXPECT_THAT(sent<ConfirmationDetails>(ConfirmationRequested), IsEmpty());
  // The cancelled call must leave no open question behind, so an answer finds nothing to go to,
  // whatever id it names.
  EXPECT_EQ(session->confirmations().answer("any", "1").delivery,
            ConfirmationSlot::Delivery::NothingPending);
}

TEST_F(TurnTest, ALostConnectionIsTriedAgainFromWhereTheRunWas) {
  // Requests 1 and 2 get no reply, which the client sees as a lost connection. Request 0 calls the
  // tool and request 3 ends the turn.
  model.script = [](std::size_t index, Reply& reply) {
    if (index == 0) send_delta(reply, CALLS_PROBE);
    if (index == 3) send_delta(reply, SAYS_DONE);
  };
  EXPECT_EQ(must(run()).final_text, "Done.");
  // The model call tries again itself, after 1 s each time.
  EXPECT_EQ(time_waited(), 1s + 1s);
  // Equal messages show that the lost attempts added nothing to the history, and a single tool
  // start that the tool was not run again.
  EXPECT_EQ(model.request(3)["messages"], model.request(1)["messages"]);
  EXPECT_EQ(sent<ToolDetails>(ToolStart).size(), 1);
  EXPECT_THAT(sent<ErrorDetails>(Error), IsEmpty());
}

TEST_F(TurnTest, AProviderThatCannotBeReachedFailsTheTurnAfterAboutTwoSeconds) {
  for (const char* protocol : {"openai", "claude", "gemini", "ollama"}) {
    SCOPED_TRACE(protocol);
    provider_id = protocol;
    events.clear();
    // Skipped time adds up over the protocols, so each pass measures from its own start.
    const Duration before = sandbox.clock().skipped();
    model.base_url = HttpServer::refusing_url();
    EXPECT_EQ(error_of(run()).message(), "__ERROR_ALREADY_EMITTED__");
    EXPECT_EQ(std::chrono::round<seconds>(sandbox.clock().skipped() - before), 2s);
    const std::string text = join(sent<std::string>(Text), "");
    EXPECT_THAT(text, HasSubstr("Request failed (network error), retrying in 1000ms (2/2)"));
    EXPECT_THAT(text, Not(HasSubstr("(3/")));
    ASSERT_EQ(sent<ErrorDetails>(Error).size(), 1);
  }
  // A server that takes the connection and drops it is tried as often.
  model.base_url.reset();
  // The provider is still the last of the loop, "ollama". Three requests are the first attempt and
  // two retries.
  const std::size_t requests_before = model.request_count();
  model.script = [](std::size_t, Reply&) {};
  EXPECT_EQ(error_of(run()).message(), "__ERROR_ALREADY_EMITTED__");
  EXPECT_EQ(model.request_count() - requests_before, 3);
  const auto stored = must(store::load_session_from_db("s", sandbox.context()));
  // The prompt was rolled back with the failed turn, so the stored history is empty as before.
  EXPECT_THAT(stored.snapshot.value().messages, IsEmpty());
}

TEST_F(TurnTest, AFailureOnTheProvidersSideInTheStreamIsTriedAgainOnEveryProtocol) {
  // Each protocol's way of saying, after some text, that the server failed.
  const std::pair<const char*, std::string> broken_off[] = {
      {"openai",
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Half\"}}]}\n\n"
       "data: {\"error\":{\"type\":\"server_error\",\"message\":\"The server had an "
       "error\"}}\n\n"},
      {"claude",
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
       "\"delta\":{\"type\":\"text_delta\",\"text\":\"Half\"}}\n\n"
       "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
       "\"message\":\"Overloaded\"}}\n\n"},
      {"gemini",
       "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Half\"}]}}]}\n\n"
       "data: {\"error\":{\"code\":503,\"message\":\"The model is overloaded.\","
       "\"status\":\"UNAVAILABLE\"}}\n\n"},
  };
  for (const auto& [protocol, body] : broken_off) {
    SCOPED_TRACE(protocol);
    provider_id = protocol;
    events.clear();
    const std::size_t requests_before = model.request_count();
    model.script = [&, body = body](std::size_t index, Reply& reply) {
      // Indexes go on from the protocol before: if "openai" used 0 to 3, "claude" starts at 4,
      // where 4, 5 and 6 get the broken stream and 7 the refusal. That 400 is not retried, which
      // ends the run at four requests.
      if (index - requests_before < 3) return reply.stream(body);
      reply.send(400, R"({"error":{"type":"t","message":"Enough"}})");
    };
    EXPECT_EQ(error_of(run()).message(), "__ERROR_ALREADY_EMITTED__");
    // Three retries of the model call, none of the whole run.
    EXPECT_EQ(model.request_count() - requests_before, 4);
    const std::string text = join(sent<std::string>(Text), "");
    EXPECT_THAT(text, HasSubstr("Request failed (server error), retrying in 4000ms (3/3)"));
  }
}

TEST_F(TurnTest, EachProtocolEndsARefusedTurnAtOnceAndWaitsOutWhatMayPass) {
  struct Case {
    int status;
    std::string_view extra_headers;
    std::size_t requests;
    seconds waited;
    std::vector<std::string_view> notices = {};
  };
  // A turn makes four requests, 1, 2 and 4 s apart, or as far apart as the provider asked (at
  // most a minute).
  const Case cases[] = {
      {401, "", 1, 0s},
      {403, "", 1, 0s},
      {404, "", 1, 0s},
      {429,
       "Retry-After: 3\r\n",
       4,
       3s + 3s + 4s,
       {"Request failed (rate limited), retrying in 3000ms (1/3)"}},
      {429, "", 4, 7s, {"Request failed (rate limited), retrying in 1000ms (1/3)"}},
      {429,
       "Retry-After: Fri, 01 Jan 2100 00:00:00 GMT\r\n",
       4,
       3 * 60s,
       {"Request failed (rate limited), retrying in 60000ms (3/3)"}},
      {503, "", 4, 7s, {"Request failed (server error), retrying in 4000ms (3/3)"}},
  };
  for (const char* protocol : {"openai", "claude", "gemini", "ollama"}) {
    for (const Case& expected : cases) {
      SCOPED_TRACE(fmt::format("{} {}", protocol, expected.status));
      provider_id = protocol;
      events.clear();
      const Duration before = sandbox.clock().skipped();
      const std::size_t requests_before = model.request_count();
      model.script = [&](std::size_t, Reply& reply) {
        reply.send(expected.status, R"({"error":{"type":"t","message":"The provider says no"}})",
                   "application/json", expected.extra_headers);
      };

      EXPECT_EQ(error_of(run()).message(), "__ERROR_ALREADY_EMITTED__");
      EXPECT_EQ(model.request_count() - requests_before, expected.requests);
      // Each wait is the longer of the provider's wish and the model call's own 1, 2 or 4 s: a
      // wish of 3 s gives 3 + 3 + 4 = 10 s. The date in 2100 is cut to 60 s each time, 180 s in
      // all.
      EXPECT_EQ(std::chrono::round<seconds>(sandbox.clock().skipped() - before), expected.waited);
      const std::string text = join(sent<std::string>(Text), "");
      for (const std::string_view notice : expected.notices) EXPECT_THAT(text, HasSubstr(notice));
      const auto errors = sent<ErrorDetails>(Error);
      // Stops the test here when the count is wrong, as the next check reads the first element.
      ASSERT_EQ(errors.size(), 1);
      EXPECT_THAT(errors[0].error_message,
                  AllOf(HasSubstr(net::status_with_reason(expected.status)),
                        HasSubstr("The provider says no")));
    }
  }
}

}  // namespace
}  // namespace zelvane::session
