/*
 * Checks the agent and the parts it relies on: history cleaning, token estimates and accounting,
 * limits learnt from refusals, tool runs, tool results and rules. Many tests walk a table of
 * inputs and expected results and name the failing input. Others drive one object through a
 * sequence in which later expectations depend on earlier calls, so their steps cannot be
 * reordered. Tests that need files, time or a context take them from a `Sandbox`.
 */
#include "agent/agent.h"

#include "agent/history_cleaning.h"
#include "agent/learnt_limits.h"
#include "agent/rules.h"
#include "agent/support_test.h"
#include "agent/token_accounting.h"
#include "agent/token_estimate.h"
#include "agent/tool_content.h"
#include "base/utf8.h"
#include "providers/tool_result_text.h"

namespace zelvane::agent {
namespace {

using namespace std::chrono_literals;
using tools::ToolKind;
using tools::ToolResult;

// The first case shows that ids match despite surrounding spaces and that results may come in
// another order than their calls. The fourth keeps one result for "a", dropping its repeat and the
// result with an empty id. In the last, replies whose calls have no result go entirely, even the
// one with text.
TEST(HistoryCleaning, DropsWhatAProviderWouldRefuse) {
  const std::pair<chat::History, const char*> cases[] = {
      {{user("u"), assistant(" ", {"a", " b"}), result_of("b "), result_of("a")},
       "user assistant tool tool"},
      {{user("u"), result_of("a")}, "user"},
      {{assistant("", {"a"}), user("u"), result_of("a")}, "assistant user"},
      {{assistant("", {"a", ""}), result_of("a"), result_of("a"), result_of("")}, "assistant tool"},
      {{assistant("", {"a"}), assistant(" "), result_of("a"), user("u")}, "assistant user"},
      {{user("u"), assistant("", {"a"}), assistant("text", {"b"})}, "user"},
  };
  for (const auto& [history, roles] : cases) {
    EXPECT_EQ(roles_of(clean_message_history(history)), roles)
        << chat::write_messages_json(history);
  }
}

// A plain result is wrapped under "raw", an object keeps its members and gains the id, and without
// an id none is added. JSON that is not an object becomes an empty object, while text that is no
// JSON stays as it was.
TEST(HistoryCleaning, UpgradesLegacyToolResults) {
  const std::pair<std::string, const char*> cases[] = {
      {R"({"tool_use_id":"t1","result":"ok"})",
       "ToolResult:\n{\"raw\":\"ok\",\"tool_call_id\":\"t1\"}"},
      {R"( {"tool_use_id":"t1","result":{"a":1}})",
       "ToolResult:\n{\"a\":1,\"tool_call_id\":\"t1\"}"},
      {R"({"result":[1]})", "ToolResult:\n[1]"},
      {"[1]", "ToolResult:\n{}"},
      {"prose", "ToolResultJSON:prose"},
  };
  for (const auto& [rest, expected] : cases) {
    EXPECT_EQ(upgrade_legacy_tool_result(user("ToolResultJSON:" + rest))->content, expected);
  }
}

// Characters fall into groups, each rounded up before the sum. "abcde" at four a token gives 2;
// "a中" gives 1 + 1, though it has only two characters. The Hindi text has 12 letters and signs at
// a token each, plus one space rounded up to 1, hence 13. Accented Latin letters and typographic
// quotes count like ASCII: 16 characters, 4 tokens.
TEST(TokenEstimate, RoundsUpEachScriptOnItsOwn) {
  const std::pair<const char*, std::uint32_t> cases[] = {{"", 0},
                                                         {"abcd", 1},
                                                         {"abcde", 2},
                                                         {"a中", 2},
                                                         {"\u3000\u30FB\uAC00", 2},
                                                         {"\U0002A700\U0002A700", 2},
                                                         {"\uD7B0\uFF01\u1100\U0002A6E0", 4},
                                                         {"naïve café — “x”", 4},
                                                         {"नमस्ते दुनिया", 13}};
  for (const auto& [text, tokens] : cases) {
    EXPECT_EQ(estimate_text_tokens(TextSize(text)), tokens) << text;
  }
  // Ratios of zero or less must not cause a division by zero or a negative count; three letters
  // then cost ten tokens each.
  EXPECT_EQ(estimate_text_tokens(TextSize("abc"), {0, -1}), 30);
  // Cyrillic, Greek, Arabic and Hebrew a few letters a token; other scripts a letter a token.
  EXPECT_EQ(estimate_text_tokens(TextSize("Привет")), 2);
  // Three scripts and the spaces between them make four groups, each rounded up on its own.
  EXPECT_EQ(estimate_text_tokens(TextSize("Καλημέρα שלום مرحبا")), 2 + 1 + 2 + 2);
  // 2^40 characters at four a token would be 2^38 tokens, more than 32 bits hold, so the result
  // stops at the maximum.
  EXPECT_EQ(tokens_for(std::size_t{1} << 40, 4), UINT32_MAX);
  // JSON is measured by a rule of its own: as plain text these 42 characters would come to 11
  // tokens.
  EXPECT_EQ(estimate_json_tokens(R"({"a long key":["value",12345.5,true,null]})"), 5);
}

// The steps build on one another, as `learnt` gathers what successive refusals say of the same
// model. Before the first one, values pass through unchanged.
TEST(LearntLimits, KeepsWhatEachModelsRefusalsSaid) {
  LearntLimits learnt;
  EXPECT_EQ(learnt.window_within("p", "m", 131072), 131072);
  EXPECT_EQ(learnt.scaled_input("p", "m", 1000), 1000);

  // A server that counts less than the estimate, as for a script counted too high, and more.
  Error window_refusal("too long", ErrorKind::ContextLimit);
  // 500 counted against an estimate of 1000 halves later estimates.
  learnt.learn("p", "m", window_refusal.set_context_counts(32768, 500), 1000);
  EXPECT_EQ(learnt.window_within("p", "m", 131072), 32768);
  EXPECT_EQ(learnt.scaled_input("p", "m", 1000), 500);
  // A larger window named later does not widen the learnt one. The count is 100 times the
  // estimate, but the correction stops at 4 times, so that 1000 becomes 4000.
  learnt.learn("p", "m", window_refusal.set_context_counts(65536, 100'000), 1000);
  EXPECT_EQ(learnt.window_within("p", "m", 131072), 32768);
  EXPECT_EQ(learnt.scaled_input("p", "m", 1000), 4000);

  Error cap("too much", ErrorKind::OutputLimit);
  // The learnt maximum caps larger requests and does not raise smaller ones: 8192 becomes 4096,
  // while 2048 stays.
  learnt.learn("p", "m", cap.set_allowed_maximum(4096), 1000);
  EXPECT_EQ(learnt.output_within("p", "m", 8192), 4096);
  EXPECT_EQ(learnt.output_within("p", "m", 2048), 2048);
  // Another model of the provider learnt nothing.
  EXPECT_EQ(learnt.output_within("p", "other", 8192), 8192);
}

TEST(TokenAccounting, CountsEachCallOnceHoweverItIsReported) {
  Sandbox sandbox;
  TokenUsageSnapshot session;
  int events = 0;
  const StreamCallback count = [&](const AgentStreamEvent&) { ++events; };
  TokenAccounting tokens(session, count, sandbox.clock());

  // Nothing real is reported for this call, so its figures are estimates: 8 letters of thinking
  // make 2 tokens and 4 of answer make 1, giving 3 of output with 2 of them thinking, beside the
  // 70 of input passed in.
  tokens.begin_call(70);
  tokens.add_text(ResponseStage::Thinking, "12345678");
  tokens.calibrate({});
  tokens.add_text(ResponseStage::Answering, "1234");
  EXPECT_EQ(tokens.end_call(), (TokenUsageSnapshot{70, 0, 3, 2, 0, true}));
  EXPECT_EQ(events, 1) << "a report of zeros is none";

  tokens.begin_call(70);
  tokens.calibrate({.input_tokens = 1000, .output_tokens = 1, .cache_creation_input_tokens = 5});
  tokens.add_text(ResponseStage::Answering, "12345678");
  // 3 from the first call, 1 reported for this one and 2 estimated for the 8 letters that came
  // after the report.
  EXPECT_EQ(session.output_tokens, 3 + 1 + 2) << "the count stays live between reports";
  tokens.calibrate({.output_tokens = 50});
  // Reports are running totals, not increments, and a lower one does not take back a higher one:
  // the output stays at 50. Text after the last report does not raise the final figure either.
  tokens.calibrate({.input_tokens = 1000, .output_tokens = 40});
  tokens.add_text(ResponseStage::Answering, "text after the last report");
  EXPECT_EQ(tokens.end_call(), (TokenUsageSnapshot{1000, 0, 50, 0, 5, false}));
  // Sums both calls, 70 + 1000 of input and 3 + 50 of output, so the provisional figures were
  // replaced by the reported ones and not added to them.
  EXPECT_EQ(session, (TokenUsageSnapshot{1070, 0, 53, 2, 5, false}));
}

TEST(TokenAccounting, ThrottlesByTokensAndByTime) {
  // Time moves only when the test changes it, so the loop below can trigger events through tokens
  // alone.
  struct StillClock : Clock {
    Instant now() const override { return time; }
    Instant time;
  } clock;
  TokenUsageSnapshot session;
  int events = 0;
  const StreamCallback count = [&](const AgentStreamEvent&) { ++events; };
  TokenAccounting tokens(session, count, clock);
  // 47 letters come to 12 tokens at four a token; of the 47 attempts to send, 2 get through.
  for (int piece = 0; piece < 47; ++piece) {
    tokens.add_text(ResponseStage::Answering, "a");
    tokens.send_throttled_token_stats();
  }
  EXPECT_EQ(events, 2);
  // No text is added here, so the third event is due to the elapsed time alone.
  clock.time += 200ms;
  tokens.send_throttled_token_stats();
  EXPECT_EQ(events, 3);
}

// The limit depends on the name as well as the kind: "core_grep" and "core_ls" are both searches,
// yet get 30 and 300 seconds. The probe sleeps for an hour, past all of these limits, and the
// outcome is the time-out error even though the callback returns a result.
TEST(RunTool, EndsAToolAtItsLimit) {
  const std::tuple<const char*, ToolKind, int> cases[] = {
      {"core_view", ToolKind::Read, 30},  {"core_grep", ToolKind::Search, 30},
      {"core_ls", ToolKind::Search, 300}, {"core_edit", ToolKind::Edit, 120},
      {"remote", ToolKind::Mcp, 300},     {"core_bash", ToolKind::Execute, 600}};
  Sandbox sandbox;
  tools::SessionScope scope;
  for (const auto& [name, kind, limit] : cases) {
    const ProbeTool tool(name, kind, [](std::string_view, const Context& context) {
      return ToolResult{.success = context.sleep_for(1h).has_value()};
    });
    const ToolOutcome outcome =
        run_tool(tool, "{}", {tools::Access::Workspace, scope}, sandbox.context());
    EXPECT_EQ(std::get<Error>(outcome).message(),
              fmt::format("Tool '{}' callback timed out after {}s", name, limit));
  }
}

TEST(RunTool, LetsTheShellReportItsOwnTimeOutAndCatchesExceptions) {
  Sandbox sandbox;
  tools::SessionScope scope;
  const ProbeTool shell("core_bash", ToolKind::Execute,
                        [](std::string_view arguments, const Context& context) {
                          if (arguments == "throw") throw std::runtime_error("boom");
                          // Sleeps exactly as long as the shell's limit. `must` requires the sleep
                          // to finish, so the runner may not cut the shell off at that moment, and
                          // the output gathered so far is kept.
                          must(context.sleep_for(600s));
                          return ToolResult{.success = false, .stdout_text = "so far"};
                        });
  const auto run = [&](std::string_view arguments) {
    return tool_result_to_content(
        &shell, shell.name(), arguments,
        run_tool(shell, arguments, {tools::Access::Workspace, scope}, sandbox.context()));
  };
  EXPECT_EQ(run("{}").stdout_text, "so far");
  // The exception does not escape `run_tool`: it becomes a failed result that still counts as
  // executed, with its text repeated in the summary, in stderr and under "data".
  EXPECT_EQ(
      tool_message_text(run("throw")),
      R"({"version":1,"tool_name":"core_bash","kind":"Execute","operation":"Explored",)"
      R"("key_path":"key","success":false,"requires_confirmation":false,"executed":true,)"
      R"("response_summary":"Tool panicked: boom","input_summary":"key","output_summary":)"
      R"("no output",)"
      R"("stdout":"","stderr":"Tool panicked: boom","data":{"error":"Tool panicked: boom"}})");
}

// No tool was found or run here, hence the null pointer. The refusal's text goes to stderr, where
// its 12 characters are counted in the summary, and "data" keeps just the command.
TEST(ToolContent, ARefusalIsAFailedResult) {
  const ToolResult result = tool_result_to_content(
      nullptr, "x", "{}",
      tools::ToolOutput{
          .command = "tool call x", .stderr_text = "Not allowed.", .executed = false});
  EXPECT_FALSE(result.success || result.executed);
  EXPECT_EQ(result.response_summary, "stderr 12 chars");
  EXPECT_EQ(dump_json(result.data), R"({"command":"tool call x"})");
}

TEST(ToolContent, ALongResultIsCutButStaysJson) {
  // The two fillers stress different sizes: "é" takes two bytes in UTF-8, while the control
  // character takes one but grows to a six-character escape in JSON.
  for (const std::string filler : {"é", "\x01"}) {
    std::string text = "head";
    // With "head" and "tail" this makes exactly 100,000 characters, the number the cut notice
    // quotes.
    for (int count = 0; count < 99'992; ++count) text += filler;
    text += "tail";
    const std::string message = tool_message_text(tool_result_to_content(
        nullptr, "x", "{}",
        ToolResult{.output_summary = text,
                   .stdout_text = text,
                   .data = {{"file", text}, {"exit_code", 3}, {"interrupted", false}}}));

    EXPECT_LE(count_chars(message), 160'000);
    // Parsing proves that the cut falls within the values and not across the JSON around them.
    Json read = must(parse_json(message));
    // The small facts stay, the copy of the text goes.
    EXPECT_EQ(read["success"], true);
    EXPECT_EQ(dump_json(read["data"]), R"({"exit_code":3,"interrupted":false})");
    const std::string output = read["stdout"];
    EXPECT_TRUE(output.starts_with("head") && output.ends_with("tail"));
    // Cut by bytes, to what a model is sent of a tool message: 15,500 from each end.
    EXPECT_LT(output.size(), chat::MAX_TOOL_TEXT_BYTES);
    // Of the first 15,500 bytes "head" takes 4, and the other 15,496 hold 7748 two-byte letters,
    // making 7752 characters; the tail works out alike. The one-byte filler leads to other counts,
    // so this notice must be absent there.
    EXPECT_EQ(output.find("original 100000 chars, kept first 7752 and last 7752") != output.npos,
              filler == "é");
  }
}

config::RuntimeProviderConfig entry(std::string provider_id, std::string model,
                                    std::uint64_t output_tokens = 0) {
  config::RuntimeProviderConfig entry;
  // Ends in the model's name, so that a test can tell from a handle's URL which entry it was built
  // from. It has to be set before `model` is moved below.
  entry.base_url = "http://127.0.0.1:1/" + model;
  entry.provider_id = std::move(provider_id);
  entry.model_name = std::move(model);
  entry.output_max_tokens = output_tokens;
  return entry;
}

// One agent goes through all the steps, so the selection and cached handles left by one step are
// the starting point of the next. "twin" is listed twice on purpose, and "unset" has an output
// limit of 0.
TEST(Agent, FollowsItsModelAndItsProviderEntries) {
  const auto agent = must(Agent::create(
      {.provider_configs = {entry("p", "small", 8192), entry("p", "unset"), entry("q", "twin"),
                            entry("q", "twin")},
       .provider_id = "p",
       .model = "small",
       .system_prompt = "12345678",
       .tools = {std::make_shared<ProbeTool>("core_write", ToolKind::Edit, nullptr)}}));
  const auto definitions = [&] { return agent->tool_offer().definitions.text(); };
  EXPECT_THAT(definitions(),
              HasSubstr("\"The text. To avoid truncation and invalid JSON, keep this content <= "
                        "9216 chars per call (derived from output_max_tokens=8192 via "
                        "provider_configs)"));
  // Each message costs its overhead beside its role and text: the system prompt, then the user's.
  EXPECT_EQ(agent->estimate_request_tokens(chat::History{user("1234")}),
            agent->tool_offer().estimated_tokens + (6 + 2 + 2) + (6 + 1 + 1));

  EXPECT_EQ(error_of(agent->switch_model("r", "m")).message(), "Provider not found: r");
  // The failed switches must leave "small" selected, as checked next.
  EXPECT_EQ(error_of(agent->switch_model("q", "twin")).message(),
            "Duplicate provider config for q:twin");
  EXPECT_EQ(agent->model(), "small");

  must(agent->switch_model("p", "unset"));
  // With its limit at 0, the entry gives way to the catalog's figure, and the hint in the rebuilt
  // offer names that source.
  EXPECT_THAT(definitions(), HasSubstr("output_max_tokens=65536 via config_models"));
  // No entry lists this model, so the switch succeeds with the provider's first entry, the one for
  // "small".
  must(agent->switch_model("p", "unlisted"));
  EXPECT_THAT(agent->lookup_base_url(), EndsWith("/small"));

  // "unlisted" is still selected and now resolves to the first entry of the new list. The empty
  // tool list must also replace the offer built before.
  agent->reconfigure({entry("p", "moved")}, {});
  EXPECT_THAT(agent->provider_handle().settings().base_url, EndsWith("/moved"));
  EXPECT_EQ(definitions(), "[]");

  // No handle outlasts the entries, not even when the selected provider is gone from the new ones.
  agent->reconfigure({entry("q", "other")}, {});
  must(agent->switch_model("q", "other"));
  agent->reconfigure({entry("p", "back")}, {});
  // This provider and model had handles under earlier entries. Getting "/back" shows that the
  // cache was emptied even by a `reconfigure` that could fetch no handle.
  must(agent->switch_model("p", "unlisted"));
  EXPECT_THAT(agent->provider_handle().settings().base_url, EndsWith("/back"));
}

TEST(Rules, AreFoundInThreePlacesAndReadWhenRendered) {
  Sandbox sandbox;
  sandbox.write(sandbox.home() / ".zelv/rules/style.md", "\xFF");
  // Only a lower-case ".md" directly in the folder makes a rule, with a name before it that is
  // valid UTF-8, so the last five names are skipped. "v1.2.md" loses just its final extension, and
  // "AGENTS.md" gets no project id here.
  for (const std::string name :
       {"style.md", "v1.2.md", "AGENTS.md", "a.MD", "a.txt", ".md", "\xFF.md", "folder.md/a.md"}) {
    sandbox.write(".zelv/rules/" + name, " ");
  }
  const RuleRegistry rules = load_rules(sandbox.context().environment());

  using ::testing::Key;
  // The two "style.md" files do not clash, as their ids carry the place they come from.
  EXPECT_THAT(rules, ElementsAre(Key("agents"), Key("project:style"), Key("project:v1.2"),
                                 Key("user:style")));
  EXPECT_EQ(render_rule_instruction(rules, std::nullopt), "");
  // This file's one byte is not valid UTF-8, so it renders as nothing, just like an unknown id.
  // The project's "style.md" holds a single space, and still gets its element, with an empty body.
  EXPECT_EQ(render_rule_instruction(rules, "user:style"), "");
  EXPECT_EQ(render_rule_instruction(rules, "user:absent"), "");
  EXPECT_THAT(render_rule_instruction(rules, "project:style"), HasSubstr("\"style.md\">\n\n</"));
  // Written after the registry was loaded, so finding its text below shows that content is read at
  // rendering. The line breaks around it are trimmed.
  sandbox.write("AGENTS.md", "\nBe brief.\n");
  EXPECT_EQ(
      render_rule_instruction(rules, std::nullopt),
      "\n\n<rule_instruction id=\"agents\" name=\"AGENTS.md\">\nBe brief.\n</rule_instruction>");
}

}  // namespace
}  // namespace zelvane::agent
