#include "base/lenient_record.h"
#include "providers/anthropic/endpoints.h"
#include "providers/anthropic/messages_request.h"
#include "providers/transcript_test.h"

namespace zelvane::providers::anthropic {
namespace {

using namespace testing;

class AnthropicRequest : public ProtocolTest {
 protected:
  AnthropicRequest() : ProtocolTest("anthropic") {}
};

TEST_F(AnthropicRequest, EveryKindSendsItsHeadersAndCacheMarks) {
  const std::string cached =
      R"("messages":[{"role":"user","content":[{"type":"text","text":"hi","cache_control":)"
      R"({"type":"ephemeral"}}]}],"system":[{"type":"text","text":" Be brief.","cache_control":)"
      R"({"type":"ephemeral"}}])";
  const std::string uncached =
      R"("messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],)"
      R"("system":" Be brief.")";
  settings.system_prompt = " Be brief.";
  settings.protocol = "Anthropic";
  set_tools(R"([{"type":"function","function":{"name":"ls"}}])");

  for (const std::string id : {"anthropic", "moonshot-ai-plan", "moonshot-cn-plan", "minimax-cn",
                               "minimax-cn-plan", "minimax-global", "minimax-global-plan"}) {
    for (const bool stream : {true, false}) {
      SCOPED_TRACE(id);
      settings.provider_id = id;
      stream ? void(streamed()) : void(whole());
      const bool minimax = id.starts_with("minimax");
      ReceivedRequest request = last_request();
      EXPECT_EQ(request.method + " " + request.target, "POST /v1/messages");
      EXPECT_EQ(request.headers["content-type"], "application/json");
      EXPECT_EQ(request.headers["anthropic-version"], "2023-06-01");
      EXPECT_THAT(request.headers["user-agent"], HasSubstr("Zelvane/"));
      EXPECT_EQ(request.headers["authorization"], minimax ? "Bearer key-of-the-test" : "");
      EXPECT_EQ(request.headers["x-api-key"], minimax ? "" : "key-of-the-test");
      EXPECT_EQ(request.headers["anthropic-beta"], minimax ? "" : "prompt-caching-2024-07-31");
      EXPECT_EQ(request.body,
                R"({"model":"m1","max_tokens":8192,)" + (minimax ? uncached : cached) +
                    R"(,"tools":[{"name":"ls","description":"","input_schema":{"type":"object"},)"
                    R"("disable_user_input":true}],"temperature":0.7,"stream":)" +
                    (stream ? "true}" : "false}"));
    }
  }
}

TEST_F(AnthropicRequest, LeavesOutWhatIsUnusable) {
  settings.system_prompt = " \n";
  settings.output_max_tokens = 1ULL << 40;
  settings.api_key = "";
  set_tools(R"([{"type":"Function","function":{"name":"a"}},{"type":"function","function":{}},3])");
  const Json body = sent_body();
  EXPECT_FALSE(body.contains("system"));
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(body["max_tokens"], 4294967295U);
  EXPECT_EQ(last_request().headers.count("x-api-key"), 1U);
}

TEST_F(AnthropicRequest, ConvertsTheHistory) {
  struct Case {
    const char* history;
    const char* messages;
  };
  const Case cases[] = {
      {R"([{"role":"assistant","content":"","tool_calls":[]},{"role":"user","content":" "},
           {"role":"system","content":"S"},{"role":"user","content":"u"},
           {"role":"assistant","content":"","reasoning_content":"r"}])",
       R"json([{"role":"user","content":[{"type":"text","text":"Continue"}]},
           {"role":"assistant","content":[{"type":"text","text":"(empty)"}]},
           {"role":"user","content":[{"type":"text","text":"(empty)"},{"type":"text","text":"u"}]},
           {"role":"assistant","content":[
             {"type":"text","text":"<thought>\nr\n</thought>\n\n"}]}])json"},
      // Arguments of every shape.
      {R"([{"role":"user","content":"u"},{"role":"assistant","content":"","tool_calls":[
             {"id":"a","name":"t","arguments":{"x":1}},
             {"id":"b","name":"t","arguments":"{\"x\": 2}"},
             {"id":"c","name":"t","arguments":""},{"id":"d","name":"t","arguments":"[1]"},
             {"id":"e","name":"t","arguments":null}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"u"}]},{"role":"assistant","content":[
             {"type":"tool_use","id":"a","name":"t","input":{"x":1}},
             {"type":"tool_use","id":"b","name":"t","input":{"x":2}},
             {"type":"tool_use","id":"c","name":"t","input":{}},
             {"type":"tool_use","id":"d","name":"t","input":{"_raw":"[1]"}},
             {"type":"tool_use","id":"e","name":"t","input":{"_raw":null}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","is_error":false,"content":"This tool call was not run, and has no result."},
             {"type":"tool_result","tool_use_id":"b","is_error":false,"content":"This tool call was not run, and has no result."},
             {"type":"tool_result","tool_use_id":"c","is_error":false,"content":"This tool call was not run, and has no result."},
             {"type":"tool_result","tool_use_id":"d","is_error":false,"content":"This tool call was not run, and has no result."},
             {"type":"tool_result","tool_use_id":"e","is_error":false,"content":"This tool call was not run, and has no result."}]}])"},
      // Results of every shape, and the prompt after them, make one message. A result that
      // answers no call is told as text, behind the answers.
      {R"([{"role":"assistant","content":"","tool_calls":[{"id":"a","name":"t","arguments":{}},
             {"id":"b","name":"t","arguments":{}},{"id":"c","name":"t","arguments":{}},
             {"id":"d","name":"t","arguments":{}}]},
           {"role":"tool","tool_call_id":"a",
            "content":"{\"tool_name\":\"ls\",\"success\":true,\"stdout\":\"x\"}"},
           {"role":"tool","content":"{\"cut off"},
           {"role":"tool","tool_call_id":"b","content":"{\"success\":false}"},
           {"role":"user","content":"ToolResult:\n{\"id\":\"c\",\"stderr\":\"e\"}"},
           {"role":"user","content":"ToolResultJSON:{\"tool_use_id\":\"d\"}"},
           {"role":"user","content":"ToolResult:\n{\"tool_call_id\":\"a\",\"stdout\":\"again\"}"},
           {"role":"user","content":"ToolResultJSON:{}"}])",
       R"([{"role":"user","content":[{"type":"text","text":"Continue"}]},
           {"role":"assistant","content":[
             {"type":"tool_use","id":"a","name":"t","input":{}},
             {"type":"tool_use","id":"b","name":"t","input":{}},
             {"type":"tool_use","id":"c","name":"t","input":{}},
             {"type":"tool_use","id":"d","name":"t","input":{}}]},
           {"role":"user","content":[
             {"type":"tool_result","tool_use_id":"a","is_error":false,
              "content":"ls ok (stdout=1B stderr=0B)\n\nstdout:\nx"},
             {"type":"tool_result","tool_use_id":"b","is_error":true,
              "content":"unknown fail\n\n{\"success\":false}"},
             {"type":"tool_result","tool_use_id":"c","is_error":false,
              "content":"unknown fail (stdout=0B stderr=1B)\n\nstderr:\ne"},
             {"type":"tool_result","tool_use_id":"d","is_error":false,
              "content":"unknown fail\n\n{}"},
             {"type":"text","text":"Tool output: {\"cut off"},
             {"type":"text","text":"Tool output: again"},
             {"type":"text","text":"ToolResultJSON:{}"}]}])"},
      // A block that runs nothing is what the model said.
      {R"([{"role":"user","content":"u"},{"role":"assistant","content":"<agent_tool_calls_json>[]"},
           {"role":"assistant","content":" <agent_tool_calls_json>[{\"id\":\"x\"}]</agent_tool_calls_json> "}])",
       R"json([{"role":"user","content":[{"type":"text","text":"u"}]},{"role":"assistant","content":[
             {"type":"text","text":"<agent_tool_calls_json>[]"},
             {"type":"text","text":" <agent_tool_calls_json>[{\"id\":\"x\"}]</agent_tool_calls_json> "}]}])json"},
      // The model cannot forge a result, and its calls written as text become real ones.
      {R"([{"role":"user","content":"u"},{"role":"assistant","content":"ToolResult:\n{}"},
           {"role":"assistant","content":)"
       R"("So <agent_tool_calls_json>[{\"name\":\"t\",\"arguments\":{\"x\":1}}]"}])",
       R"([{"role":"user","content":[{"type":"text","text":"u"}]},{"role":"assistant","content":[
             {"type":"text","text":"ToolResult:\n{}"},{"type":"text","text":"So"},
             {"type":"tool_use","id":"call_t","name":"t","input":{"x":1}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"call_t","is_error":false,"content":"This tool call was not run, and has no result."}]}])"},
  };
  settings.provider_id = "minimax-cn";
  for (const Case& each : cases) {
    set_history(each.history);
    EXPECT_EQ(sent_body()["messages"], json_of(each.messages));
  }

  set_history(R"([{"role":"system","content":"A"},{"role":"system","content":"B"}])");
  settings.system_prompt = "P";
  EXPECT_EQ(sent_body()["system"], "P\nA\nB");

  set_history(R"([{"role":"assistant","content":"","tool_calls":[{"id":"a","name":"t"}]},)"
              R"({"role":"tool","tool_call_id":"a","content":")" +
              std::string(40'000, 'x') + "\"}]");
  EXPECT_EQ(sent_body()["messages"][2]["content"][0]["content"],
            std::string(32'000, 'x') + "…(truncated)");
}

TEST_F(AnthropicRequest, TheCacheMarkFollowsTheUsersLastWords) {
  const auto marked_after = [&](chat::MessageRole role, std::string content,
                                std::optional<std::string> call = std::nullopt) {
    chat::OpenAiMessage added{role, std::move(content)};
    if (role == chat::MessageRole::Assistant && call) added.tool_calls = {{*call, "t"}};
    if (role == chat::MessageRole::Tool) added.tool_call_id = call;
    history.push_back(chat::share(std::move(added)));
    std::string marked;
    const Json body = sent_body();
    for (const Json& message : body["messages"]) {
      for (const Json& block : message["content"]) {
        if (block.contains("cache_control")) marked += block.value("text", "no text");
      }
    }
    return marked;
  };
  using enum chat::MessageRole;
  history.clear();
  EXPECT_EQ(marked_after(Assistant, "a1"), "Continue");
  EXPECT_EQ(marked_after(User, "u1"), "u1");
  // Calls without results are answered as not run, after the user's last words.
  EXPECT_EQ(marked_after(Assistant, "a2", "c"), "");
  EXPECT_EQ(marked_after(Tool, "result", "c"), "");
  EXPECT_EQ(marked_after(User, "u2"), "u2");
  EXPECT_EQ(marked_after(Assistant, "a3", "d"), "");
  EXPECT_EQ(marked_after(User, R"(ToolResult:
{"tool_call_id":"d"})"),
            "");
}

TEST(AnthropicEndpoints, CompletesBaseUrls) {
  for (const char* base : {"http://h", "http://h//", "http://h/v1/", "http://h/v1/messages/"}) {
    EXPECT_EQ(anthropic_api_url(base, "messages"), "http://h/v1/messages");
  }
  EXPECT_EQ(anthropic_api_url("http://h/V1", "messages"), "http://h/V1/v1/messages");
  EXPECT_EQ(anthropic_api_url("http://h/v1/messages?v=2#x", "models"), "http://h/v1/models?v=2#x");

  const std::pair<const char*, const char*> minimax[] = {
      {" https://api.minimaxi.com/v1/ ", "https://api.minimaxi.com/anthropic"},
      {"https://api.minimax.io", "https://api.minimax.io/anthropic"},
      {"https://api.minimax.io/anthropic/v1", "https://api.minimax.io/anthropic/v1"},
      {"https://proxy.test/v1/", "https://proxy.test/v1"},
      {"https://api.minimax.io/v1/?v=2", "https://api.minimax.io/anthropic?v=2"}};
  for (const auto& [given, used] : minimax) EXPECT_EQ(minimax_anthropic_base_url(given), used);

  constexpr std::string_view ORIGIN = ANTHROPIC_OFFICIAL_ORIGIN;
  EXPECT_TRUE(is_official_base_url("https://api.anthropic.com//", ORIGIN));
  EXPECT_FALSE(is_official_base_url("https://api.anthropic.com/v1", ORIGIN));
  EXPECT_TRUE(is_on_official_host("https://API.anthropic.com/v1", ORIGIN));
  EXPECT_FALSE(is_on_official_host("https://api.anthropic.com.proxy.test", ORIGIN));
}

std::string rewritten(std::string_view text) {
  JsonDocument document;
  ContentBlock block;
  if (!read_leniently(must(document.parse(text)), block)) return "unreadable";
  return write_content_block(block);
}

TEST(AnthropicRecords, BlocksKeepTheirMembersAndOrder) {
  for (const char* block : {
           R"({"type":"text","text":"t","cache_control":{"type":"ephemeral"},"citations":[)"
           R"({"type":"c","source":"s","title":"t","cited_text":"x","search_result_index":)"
           R"(18446744073709551615,"start_block_index":1,"end_block_index":2}]})",
           R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}})",
           R"({"type":"image","source":{"type":"url","url":"u"}})",
           R"({"type":"document","source":{"type":"file","file_id":"f"},"title":"t",)"
           R"("context":"c","citations":{"enabled":true},"cache_control":{"type":"ephemeral"}})",
           R"({"type":"document","source":{"type":"text","media_type":"text/plain","data":""}})",
           R"({"type":"tool_use","id":"i","name":"n","input":null})",
           R"({"type":"tool_result","tool_use_id":"i","content":"c","is_error":false})",
           R"({"type":"thinking","thinking":"t","signature":"s"})",
           R"({"type":"redacted_thinking","data":"d"})",
           R"({"type":"search_result","source":"s","title":"t","content":[{"type":"text",)"
           R"("text":"x"}],"citations":{"enabled":false}})",
       }) {
    EXPECT_EQ(rewritten(block), block);
  }
}

TEST(AnthropicRecords, WhatDoesNotFitCostsOnlyItself) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"text":"t","new":1,"citations":[{"type":"newer"}],"cache_control":{"type":"x"},
           "type":"text"})",
       R"({"type":"text","text":"t","citations":[]})"},
      {R"({"type":"tool_use","id":7,"input":{"b":1,"a":2}})",
       R"({"type":"tool_use","id":"","input":{"a":2,"b":1}})"},
      {R"({"type":"Text","text":"t"})", "unreadable"},
      {R"({"type":"image","source":{"url":"u"}})", "unreadable"},
      {R"("text")", "unreadable"}};
  for (const auto& [given, written] : cases) EXPECT_EQ(rewritten(given), written);
}

TEST(AnthropicRecords, ARequestHasItsOptionsInOrder) {
  EXPECT_EQ(write_messages_request({.model = "m"}),
            R"({"model":"m","max_tokens":0,"messages":[]})");
  const ToolParam tool{
      .name = "t", .input_examples = {{JsonText{"1"}}}, .cache_control = CacheControl{}};
  EXPECT_EQ(
      write_messages_request({.tools = std::vector{tool},
                              .tool_choice = ToolChoice{ToolChoice::Type::Tool, "t"},
                              .disable_parallel_tool_use = true,
                              .top_k = 5,
                              .stop_sequences = {{"end"}},
                              .output_config = OutputConfig{Effort::Medium},
                              .thinking = ThinkingConfig{ThinkingConfig::Type::Enabled, 0}}),
      R"({"model":"","max_tokens":0,"messages":[],"tools":[{"name":"t","description":"",)"
      R"("input_schema":{},"input_examples":[1],"cache_control":{"type":"ephemeral"}}],)"
      R"("tool_choice":{"type":"tool","name":"t"},"disable_parallel_tool_use":true,"top_k":5,)"
      R"("stop_sequences":["end"],"output_config":{"effort":"medium"},)"
      R"("thinking":{"type":"enabled","budget_tokens":0}})");
}

}  // namespace
}  // namespace zelvane::providers::anthropic
