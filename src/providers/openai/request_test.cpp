/*
 * Checks the request that build_openai_request makes, as text and without sending it. Each test
 * describes a provider through ProviderSettings, and build turns that into client settings, a
 * history and tool definitions. Tests of settings and member order look at the raw body or the
 * URL, while tests of the conversation go through sent, which parses the body back and prints one
 * line per message. The later tests follow the steps that rewrite a history before it goes out:
 * pairing results with calls, merging runs of one role, telling tools as text and dropping
 * orphans.
 */
#include "providers/openai/request.h"

#include "base/json.h"
#include "providers/history_reading.h"
#include "testing/expect.h"

namespace zelvane::providers::openai {
namespace {

using namespace zelvane::testing;

// Only what a test names differs from the defaults: no messages and no tools. The kind is chosen
// from the provider id and protocol, so the id is how a test picks a dialect. No reasoning_since
// is given, so reasoning in a message stays out of the body, and Delivery::Whole gives
// "stream":false without stream_options.
Result<net::HttpRequest> build(const ProviderSettings& given, std::string_view messages = "[]",
                               std::string_view tools = "[]") {
  const ClientKind& kind = choose_client_kind(given.provider_id, given.protocol);
  const PacketLog log(kind.name, "chat", "", Context(Environment::capture()));
  const chat::History history = must(chat::parse_messages_json(messages));
  const ToolDefinitions definitions(must(parse_json(tools)).get<std::vector<Json>>());
  return build_openai_request({kind, given}, {history, &definitions, given.output_max_tokens, log},
                              Delivery::Whole);
}

// Each message as "role(id answered): content", then " id=name(arguments)" for each call.
std::vector<std::string> sent(const ProviderSettings& given, std::string_view messages) {
  JsonDocument document;
  const JsonView body = must(document.parse(must(build(given, messages)).body));
  std::vector<std::string> lines;
  for (const JsonView message : body["messages"].elements()) {
    const auto id = message["tool_call_id"].string();
    // The id in brackets appears only where the message has a tool_call_id, as in "tool(c): done".
    std::string line = fmt::format("{}{}: {}", message["role"].text(),
                                   id ? fmt::format("({})", *id) : "", message["content"].text());
    for (const JsonView call : message["tool_calls"].elements()) {
      // Each call brings its own leading space, so a message with empty content reads "assistant:
      // c=f({})", with two spaces after the colon.
      line += fmt::format(" {}={}({})", call["id"].text(), call["function"]["name"].text(),
                          call["function"]["arguments"].text());
    }
    lines.push_back(line);
  }
  return lines;
}

// The least that encode_function_tools accepts: "type" and the function's "name" are its required
// fields.
constexpr std::string_view ONE_TOOL = R"([{"type":"function","function":{"name":"f"}}])";

// Compares the whole body as text, since a parsed comparison would not notice a changed order. The
// limit of 1ULL << 40 does not fit 32 bits and saturates to 4294967295, and the penalty of 1e300
// goes out as null. The tool's unknown member "extra" is dropped, its members follow the order of
// FunctionDefinition::fields and not that of the input, and its schema gains the missing "type"
// and "properties".
TEST(OpenAiRequest, HasItsMembersInOrder) {
  const ProviderSettings settings{.provider_id = "xai",
                                  .model = "m",
                                  .temperature = 0.7,
                                  .frequency_penalty = 1e300,
                                  .output_max_tokens = 1ULL << 40};
  const auto request = build(settings, R"([
      {"role":"assistant","reasoning_content":"hm","tool_calls":[{"id":"c","name":"f"}]},
      {"role":"tool","content":"done","tool_call_id":"c"}])",
                             R"([{"type":"function","extra":1,"function":
      {"strict":true,"parameters":{"b":1,"a":2},"name":"f","description":"d"}}])");
  EXPECT_EQ(must(request).body,
            R"({"messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c",)"
            R"("type":"function","function":{"name":"f","arguments":"{}"}}]},)"
            R"({"role":"tool","content":"done","tool_call_id":"c"}],"model":"m",)"
            R"("frequency_penalty":null,"max_tokens":4294967295,)"
            R"("stream":false,"temperature":0.7,"tools":[{"type":"function",)"
            R"("function":{"name":"f","description":"d",)"
            R"("parameters":{"a":2,"b":1,"properties":{},"type":"object"},)"
            R"("strict":true}}],"tool_choice":"auto"})");
  // Without tools both "tools" and "tool_choice" have to be absent; the one substring covers the
  // two.
  EXPECT_THAT(must(build(settings)).body, Not(HasSubstr("tool")));
  // A tool definition is the one input that can make the build fail, here for want of its "type".
  EXPECT_THAT(error_of(build(settings, "[]", R"([{"function":{"name":"f"}}])")).describe(),
              HasSubstr("missing field `type`"));
}

TEST(OpenAiRequest, GoesToTheBaseUrl) {
  // Each case is provider id, configured URL and expected base. Outer spaces and trailing slashes
  // go. "/v1" is added only where no whole path segment is v1 already: "v1beta" does not count as
  // one, while "/v1/x" is left alone. An empty URL falls back to the provider's own.
  const std::array<std::string, 3> cases[] = {
      {"mine", " http://h/api/v1// ", "http://h/api/v1"},
      {"mine", "http://h/v1/x", "http://h/v1/x"},
      {"mine", "http://h/v1beta", "http://h/v1beta/v1"},
      {"mine", "///", ""},
      {"openrouter", "", "https://openrouter.ai/api/v1"},
      {"xai", " http://h/v1/ ", "http://h/v1"},
  };
  for (const auto& [id, configured, base] : cases) {
    EXPECT_EQ(must(build({.provider_id = id, .base_url = configured})).url,
              base + "/chat/completions");
  }
}

// The model decides, wherever it is served; for a model that the catalog does not know, the host.
TEST(OpenAiRequest, SendsTheFieldsThatTheModelTakes) {
  struct Case {
    ProviderSettings settings;
    std::string_view expected;
  };
  // The capitals check that the host is matched without regard to case. The case with
  // "api.openai.com.example" checks that it is matched whole and not as a prefix.
  const std::string official = "https://API.openai.com/v1";
  const std::string gateway = "http://gateway.example/v1";
  // No case sets an output limit, so the limit is 0 and only its key matters. Official host with
  // "gpt-4o" still gives "max_tokens", as a known model outranks the host, and "my-deployment" is
  // judged by its model_id. A fragment that ends in "}" also proves that nothing follows:
  // "stream":false}) leaves no room for temperature or top_p.
  const Case cases[] = {
      {{.base_url = official, .model = "mine"}, R"("max_completion_tokens":0,)"},
      {{.base_url = "https://api.openai.com.example/v1", .model = "mine"}, R"("max_tokens":0,)"},
      {{.base_url = gateway, .model = "o3"}, R"("max_completion_tokens":0,)"},
      {{.base_url = official, .model = "gpt-4o"}, R"("max_tokens":0,)"},
      {{.base_url = gateway, .model = "my-deployment", .model_id = "gpt-5"},
       R"("max_completion_tokens":0,)"},
      // Sampling values that a reasoning model cannot take are left out unless the user chose one.
      {{.base_url = gateway, .model = "gpt-5.2"}, R"("stream":false})"},
      {{.base_url = gateway, .model = "gpt-5.2", .top_p = 0.5}, R"("stream":false,"top_p":0.5})"},
      {{.base_url = gateway, .model = "o3", .temperature = 1},
       R"("stream":false,"temperature":1.0})"},
      {{.base_url = gateway, .model = "mine", .top_p = 0.5},
       R"("stream":false,"temperature":0.0,"top_p":0.5})"},
      {{.base_url = gateway, .model = "mine"}, R"("stream":false,"temperature":0.0})"},
  };
  for (const auto& [settings, expected] : cases) {
    EXPECT_THAT(must(build(settings)).body, HasSubstr(expected))
        << settings.model << " at " << settings.base_url;
  }
}

// The prompt joins the first system message where that stands, here in second place, and does not
// move it to the front. The second system message stays apart because this provider does not merge
// roles.
TEST(OpenAiRequest, PutsTheSystemPromptIntoTheFirstSystemMessage) {
  EXPECT_THAT(sent({.provider_id = "xai", .system_prompt = "P"},
                   R"([{"role":"user","content":"A"}, {"role":"system","content":"S"},
                       {"role":"system","content":"T"}])"),
              ElementsAre("user: A", "system: P\n\nS", "system: T"));
  // With no messages and no prompt, this provider still gets a system message of its own. The 8 is
  // the length of "system: ", which sent puts before the 288 bytes of content.
  EXPECT_THAT(sent({.provider_id = "z-ai"}, "[]"),
              ElementsAre(AllOf(StartsWith("system: \n\n[STRICT"), ::testing::SizeIs(8 + 288))));
}

TEST(OpenAiRequest, ConvertsEachMessage) {
  // Each case is a message from the value of "role" on, with the line expected for it. For calls,
  // a blank id becomes "call_" and the name; object arguments are written with sorted keys; a
  // string that holds a JSON object is kept to the letter; a blank one becomes {}; and "{cut",
  // which does not parse, goes out as a JSON string. Calls written as text are lifted out only if
  // the list holds real calls, so [1] and [] remain text.
  const std::pair<std::string, std::string_view> cases[] = {
      {R"("assistant","tool_calls":[{"id":" ","name":"f","arguments":{"b":1,"a":2}},
          {"id":"2","name":"f","arguments":"{ \"a\": 1 }"}, {"id":"3","name":"f","arguments":" "},
          {"id":"4","name":"f","arguments":"{cut"}, {"id":"5","name":"f","arguments":[1]}])",
       R"(assistant:  call_f=f({"a":2,"b":1}) 2=f({ "a": 1 }) 3=f({}) 4=f("{cut") 5=f([1]))"},
      {R"("assistant","content":"x <agent_tool_calls_json>[{\"name\":\"f\",\"arguments\":{}}]")",
       "assistant: x call_f=f({})"},
      {R"("assistant","content":"<agent_tool_calls_json>[1]","tool_calls":[])",
       "assistant: <agent_tool_calls_json>[1]"},
      {R"("assistant","content":"<agent_tool_calls_json>[]")",
       "assistant: <agent_tool_calls_json>[]"},
      {R"("tool","tool_call_id":"c","content":"{\"success\":true}")", "tool(c): unknown ok"},
      {R"("tool","tool_call_id":"","content":"{\"other\": 1}")",
       R"(user: Tool output: {"other": 1})"},
      {R"("tool","tool_call_id":"x","content":"{\"other\": 1}")",
       R"(user: Tool output: {"other": 1})"},
      {R"("tool","content":"{\"success\":true}")", R"(user: Tool output: {"success":true})"},
      {R"("user","content":"ToolResultJSON:{\"tool_use_id\":\"t\",\"result\":{\"a\":1,\"Z\":2}}")",
       R"(tool(t): {"Z":2,"a":1})"},
      {R"("user","content":"ToolResultJSON:{}")", "user: ToolResultJSON:{}"},
      {R"("user","content":"ToolResult:\n{\"tool_call_id\":\"c\",\"stderr\":\"boom\"}")",
       "tool(c): boom"},
      {R"("user","content":"ToolResult:\n{\"id\":\"c\",\"stdout\":\"out\"}")", "tool(c): out"},
      {R"("user","content":"ToolResult:\n{ }")", "user: Tool output: { }"},
      {R"("user","content":"ToolResult:\nprose")", "user: ToolResult:\nprose"},
  };
  // The results answer these calls, if anything. A reply would go as one with them.
  const std::string calls = R"({"role":"assistant","tool_calls":[{"id":"c","name":"f"},)"
                            R"({"id":"","name":"f"},{"id":"t","name":"f"}]},)";
  // An assistant message gets no calls before it: merge_consecutive_messages folds an assistant
  // message into a preceding one that holds calls, even for a provider that does not merge roles,
  // and the line would then show both.
  const auto before = [&](std::string_view message) {
    return message.starts_with(R"("assistant")") ? std::string() : calls;
  };
  // The message of each case, among the answers to the calls that it does not answer.
  const auto converted = [](const std::vector<std::string>& lines) {
    // Searches from the end, because the calls without a result are answered with NOT_RUN_RESULT
    // and those answers can stand behind the message under test. For a result that answers "c",
    // the filled-in answers to the other two calls come after it.
    const auto found = std::ranges::find_if(lines.rbegin(), lines.rend(), [](const auto& line) {
      return !line.ends_with(NOT_RUN_RESULT);
    });
    return found == lines.rend() ? std::string() : *found;
  };
  for (const auto& [message, expected] : cases) {
    EXPECT_EQ(converted(sent({.provider_id = "xai"},
                             "[" + before(message) + R"({"role":)" + message + "}]")),
              expected);
  }
  // The array is the positional form of a message, with role and content first and the answered id
  // last. Only the end is checked, so the test does not depend on the exact limit, just on 40,000
  // bytes being over it.
  EXPECT_THAT(converted(sent({}, "[" + calls + R"(["tool",")" + std::string(40'000, 'a') +
                                     R"(",null,null,"c"]])")),
              EndsWith("a…(truncated)"));
}

// The answers have to follow their calls directly, so "lost id" and "again" move behind "B"
// although they arrived before it. "before" precedes every call and keeps its place. The provider
// does not merge roles, so the user lines at the end stay three.
TEST(OpenAiRequest, ToldOfResultsThatAnswerNoCall) {
  // A stored result without an id, a second answer and a stranger stay in the conversation, as
  // the user's words behind the answers of their turn.
  EXPECT_THAT(sent({.provider_id = "xai"}, R"([
      {"role":"user","content":"ToolResult:\n{\"stdout\":\"before\"}"},
      {"role":"assistant","tool_calls":[{"id":"a","name":"f"},{"id":"b","name":"f"}]},
      {"role":"tool","tool_call_id":"a","content":"A"},
      {"role":"user","content":"ToolResult:\n{\"stdout\":\"lost id\"}"},
      {"role":"tool","tool_call_id":"a","content":"again"},
      {"role":"tool","tool_call_id":"b","content":"B"},
      {"role":"user","content":"Go on"}])"),
              ElementsAre("user: Tool output: before", "assistant:  a=f({}) b=f({})", "tool(a): A",
                          "tool(b): B", "user: Tool output: lost id", "user: Tool output: again",
                          "user: Go on"));
  // Told, a long result is cut as an answer would be.
  EXPECT_THAT(sent({.provider_id = "xai"},
                   R"([["tool",")" + std::string(40'000, 'a') + R"(",null,null,"x"]])")
                  .back(),
              AllOf(StartsWith("user: Tool output: a"), EndsWith("a…(truncated)")));
}

// Shared by the two tests below, so that they differ only in provider and model. It has runs of
// three roles, a user and an assistant message without content, calls spread over two messages,
// and a last message that looks like calls written as text but is none.
constexpr std::string_view RUNS = R"([
    {"role":"system","content":"S"}, {"role":"system","content":"T"},
    {"role":"user","content":"U"}, {"role":"user"}, {"role":"user","content":"V"},
    {"role":"assistant"},
    {"role":"assistant","tool_calls":[{"id":"a","name":"f","arguments":{}}]},
    {"role":"assistant","tool_calls":[{"id":"b","name":"g","arguments":"x"}]},
    {"role":"tool","tool_call_id":"a","content":"{\"success\":true}"},
    {"role":"tool","tool_call_id":"b","content":"B"}, {"role":"user","content":"W"},
    {"role":"assistant","content":"<agent_tool_calls_json>[1]"}])";

TEST(OpenAiRequest, MergesRunsOfOneRoleWithoutLosingCalls) {
  // The id alone changes what a message with calls and no text has as content: a single space for
  // "deepseek", nothing for the others.
  for (const auto& [id, blank] : {std::pair("openrouter", ""), {"mine", ""}, {"deepseek", " "}}) {
    // The empty user message adds no paragraph between U and V, and the calls of both assistant
    // messages end up in one list, in order. The two tool messages stay apart although their roles
    // match, since each answers its own call.
    EXPECT_THAT(sent({.provider_id = id, .model = "DeepSeek-R1", .system_prompt = "P"}, RUNS),
                ElementsAre("system: P\n\nS\n\nT", "user: U\n\nV",
                            fmt::format(R"(assistant: {} a=f({{}}) b=g("x"))", blank),
                            "tool(a): unknown ok", "tool(b): B", "user: W",
                            "assistant: <agent_tool_calls_json>[1]"));
  }
}

TEST(OpenAiRequest, TellsAReasonerOfToolsOnlyAsText) {
  // Unlike "DeepSeek-R1" above, this model takes no tool role. Calls and results become text
  // before the merge, so both results turn into user messages and run together with "W" into one.
  const ProviderSettings settings{.provider_id = "deepseek", .model = "deepseek-reasoner"};
  EXPECT_THAT(sent(settings, RUNS),
              ElementsAre("system: S\n\nT", "user: U\n\nV",
                          "assistant: Tool Call: f ({})\n\nTool Call: g (\"x\")",
                          "user: Tool output: unknown ok\n\nTool output: B\n\nW",
                          "assistant: <agent_tool_calls_json>[1]"));
  // The definition is valid and still left out: the request for this dialect never encodes tools.
  EXPECT_THAT(must(build(settings, "[]", ONE_TOOL)).body, Not(HasSubstr("tool")));
}

// Here orphans are dropped, not told as the user's words. "early" comes before its call, "again"
// finds b already answered, and "stranger" matches no call. The user message ends the stretch in
// which answers count, so "late" is dropped too, and c, left open, gets NOT_RUN_RESULT when the
// calls are paired afterwards. Pairing also puts A before B, in the order of the calls.
TEST(OpenAiRequest, DropsOrphanToolMessagesForTheCodingPlan) {
  EXPECT_THAT(sent({.provider_id = "alibaba-cloud-coding-plan"}, R"([
      {"role":"tool","tool_call_id":"a","content":"early"},
      {"role":"assistant","tool_calls":[{"id":"a","name":"f"}, {"id":"b","name":"f"},
                                        {"id":"c","name":"f"}]},
      {"role":"tool","tool_call_id":"b","content":"B"},
      {"role":"tool","tool_call_id":"b","content":"again"},
      {"role":"tool","tool_call_id":"x","content":"stranger"},
      {"role":"tool","tool_call_id":"a","content":"A"},
      {"role":"user","content":"ToolResult:\n{\"stdout\":\"out\"}"},
      {"role":"tool","tool_call_id":"c","content":"late"}])"),
              ElementsAre("assistant:  a=f({}) b=f({}) c=f({})", "tool(a): A", "tool(b): B",
                          fmt::format("tool(c): {}", NOT_RUN_RESULT), "user: Tool output: out"));
}

}  // namespace
}  // namespace zelvane::providers::openai
