/*
 * Runs the Ollama client over HTTP against a scripted server and compares the JSON it sends and
 * the chunks it gives back. A test changes `settings`, scripts an answer and then calls
 * `streamed()` or `whole()`, whose results are transcripts with one string per chunk or one string
 * for the whole reply. A scripted answer stays in force until the next one is set, so several
 * calls may follow it.
 */
#include "providers/ollama/request.h"
#include "providers/tool_result_text.h"
#include "providers/transcript_test.h"

namespace zelvane::providers::ollama {
namespace {

using namespace testing;

// Holds text but no `done`, so a body that ends after this line is an incomplete reply.
const std::string HALF = "{\"message\":{\"content\":\"a\"}}\n";

class Ollama : public ProtocolTest {
 protected:
  Ollama() : ProtocolTest("ollama") {}
};

TEST(OllamaUrl, FallsBackOnTheLocalServer) {
  // Only slashes are left once the blanks are trimmed, which counts as no base URL at all.
  EXPECT_EQ(ollama_url(" // ", "/api/chat"), "http://localhost:11434/api/chat");
  // The slash at the end is dropped before the path is joined on, and `/v1` stays.
  EXPECT_EQ(ollama_url(" http://h/v1/ ", "/api/chat"), "http://h/v1/api/chat");
}

TEST_F(Ollama, SendsFixedOptionsAndAKeyOnlyWhenThereIsOne) {
  settings.system_prompt = "P";
  set_tools(R"([{"function":{"name":"ls"}}])");
  for (const bool stream : {true, false}) {
    stream ? void(streamed()) : void(whole());
    const ReceivedRequest request = last_request();
    EXPECT_EQ(request.target, "/api/chat");
    EXPECT_EQ(request.headers.at("authorization"), "Bearer key-of-the-test");
    // Compared as text, so the order of the members counts as well. No `num_ctx` appears, as the
    // context window is still unset.
    EXPECT_EQ(request.body,
              std::string(R"({"model":"m1","messages":[{"role":"system","content":"P"},)"
                          R"({"role":"user","content":"hi"}],)"
                          R"("tools":[{"function":{"name":"ls"}}],"stream":)") +
                  (stream ? "true" : "false") +
                  R"(,"options":{"temperature":0.8,"top_p":0.9,"top_k":40,"num_predict":2048,)"
                  R"("repeat_penalty":1.1}})");
  }
  settings.context_window = 8192;
  whole();
  EXPECT_THAT(last_request().body, HasSubstr(R"("repeat_penalty":1.1,"num_ctx":8192}})"));
  // A key of blanks alone counts as no key, and the header is then left out rather than sent
  // empty.
  for (const std::string blank : {"", " \t"}) {
    settings.api_key = blank;
    whole();
    EXPECT_FALSE(last_request().headers.contains("authorization"));
  }
}

TEST_F(Ollama, ConvertsTheHistory) {
  settings.system_prompt = "P";
  // The first message only resembles a tool result, as no line break follows `ToolResult:`, so it
  // stays a user message. The later one has the break and becomes a `tool` message.
  set_history(R"([{"role":"user","content":"ToolResult: no"},{"role":"system","content":"A"},
      {"role":"assistant","content":"","reasoning_content":"r",
       "tool_calls":[{"id":"i","name":"t","arguments":{"x":1}}]},
      {"role":"tool","content":"out","tool_call_id":"i"},{"role":"user","content":"ToolResult:\n"},
      {"role":"system","content":"B"}])");
  // The prompt joins the first system message where that stands, giving "P\n\nA", and "B" is
  // untouched. Reasoning and call ids are not sent: the id "i" serves to find the tool name "t",
  // and a result without an id gets no `tool_name`.
  EXPECT_EQ(sent_body()["messages"], json_of(R"([
      {"role":"user","content":"ToolResult: no"},{"role":"system","content":"P\n\nA"},
      {"role":"assistant","content":"",
       "tool_calls":[{"function":{"name":"t","arguments":{"x":1}}}]},
      {"role":"tool","content":"out","tool_name":"t"},{"role":"tool","content":"ToolResult:\n"},
      {"role":"system","content":"B"}])"));

  settings.system_prompt.reset();
  EXPECT_EQ(sent_body()["messages"][1]["content"], "A");
}

TEST_F(Ollama, ShowsAResultAsTheTextThatEveryProtocolIsSent) {
  // A stored record, with an output past the cap: the model sees its few lines, capped.
  const Json record{{"tool_name", "core_view"},
                    {"status", "success"},
                    {"stdout", std::string(40'000, 'x')},
                    {"tool_call_id", "i"}};
  const Json history = Json::array(
      {{{"role", "assistant"},
        {"content", ""},
        {"tool_calls", Json::array({{{"id", "i"}, {"name", "core_view"}, {"arguments", "{}"}}})}},
       {{"role", "tool"}, {"content", dump_json(record)}, {"tool_call_id", "i"}}});
  set_history(dump_json(history));
  const std::string sent = sent_body()["messages"][1]["content"];
  EXPECT_EQ(sent, tool_message_text(dump_json(record)));
  // The output alone has 40,000 characters, so a shorter text shows that the cap was applied.
  EXPECT_LT(sent.size(), 40'000U);
}

TEST_F(Ollama, AStreamGivesTheSameChunksHoweverItIsCut) {
  // The lines cover blanks around an object, an empty line, text that is no JSON, and a last
  // object without a line end.
  const std::string body = join(
      std::vector<std::string>{
          R"( {"message":{"content":"Grüße"},"prompt_eval_count":30} )", "", "not JSON",
          R"({"message":{"content":"","tool_calls":[7,)"
          R"({"function":{"name":"f","arguments":{"b":1,"a":2}}}]},"prompt_eval_count":30})",
          R"({"message":{"content":"<agent_tool_calls_json>[{\"name\":\"w\"}]","tool_calls":[)"
          R"({"function":{}}]},"done":true,"done_reason":"length","prompt_eval_count":30,)"
          R"("eval_count":7})"},
      "\r\n");
  // Pieces of one byte cut through "ü", "ß" and the line ends; the largest size sends the body at
  // once.
  for (const std::size_t piece_size : {1, 7, 1 << 20}) {
    answer_stream(body, piece_size);
    // The second usage of 30 and 0 is not repeated, but 30 and 7 is new. The element 7 has no
    // function and takes no index, so "f" is call 0 and the nameless call is 1. The finish is
    // `stop` despite `length`, because there were calls.
    EXPECT_EQ(
        streamed(),
        (Transcript{"usage(in 30 cached 0 written 0 out 0 thought 0)", "text(Grüße)",
                    R"(call(0 - f {"a":2,"b":1}))",
                    "usage(in 30 cached 0 written 0 out 7 thought 0)", "call(1 -  {})",
                    R"(text(<agent_tool_calls_json>[{"name":"w"}]))", "text() finish(stop)"}));
  }
}

TEST_F(Ollama, AReplyCutAtTheOutputLimitSaysSo) {
  answer(200, R"({"message":{"content":"a"},"done":true,"done_reason":"length"})");
  EXPECT_THAT(streamed(), ElementsAre("text(a)", "text() finish(length)"));
  EXPECT_THAT(whole(), EndsWith("text(a) finish(length)"));

  answer(200, R"({"message":{"tool_calls":[{},{"function":{"name":"f","arguments":"{ }"}}]},
                  "done_reason":"length","prompt_eval_count":3,"eval_count":1})");
  // In a whole reply the element `{}` does count, as a nameless call 0, and calls outrank `length`
  // as the finish reason.
  EXPECT_EQ(whole(),
            "usage(in 3 cached 0 written 0 out 1 thought 0) text() call(0 -  {}) "
            "call(1 - f { }) finish(tool_calls)");
}

TEST_F(Ollama, FailuresSayWhatHappened) {
  // The line after the error must not show up, as the error ends the stream.
  answer_stream(HALF + "{\"error\":\"out of memory\"}\n" + HALF);
  EXPECT_THAT(streamed(), ElementsAre("text(a)", "error: Ollama stream error: out of memory"));
  // An error that is no plain text is shown as its JSON.
  answer(200, R"({"error":{"code":1}})");
  EXPECT_EQ(whole(), R"(refused: Ollama error: {"code":1})");

  answer(404, "no such model");
  EXPECT_EQ(whole(), "refused: Ollama error 404 Not Found: no such model (the address asked was " +
                         server.url() + "/api/chat)");
  EXPECT_THAT(streamed(), ElementsAre(whole()));

  const std::string incomplete =
      "error: Ollama stream error: stream ended before the reply was complete";
  // The body ends in good order but without `done`, whereas below the connection itself breaks and
  // that error is reported instead.
  answer_stream(HALF);
  EXPECT_THAT(streamed(), ElementsAre("text(a)", incomplete));
  break_off(HALF);
  EXPECT_THAT(streamed(), ElementsAre("text(a)", StartsWith("error: error reading response")));
  answer(200, "<html>\n<body>");
  EXPECT_THAT(streamed(), ElementsAre(incomplete + ": the reply is no event stream: 200 OK "
                                                   "(application/json): <html>\n<body>"));
  EXPECT_THAT(whole(), StartsWith("refused: error decoding response body"));
  // `done` did come, but with no text and no call, so the unreadable line is taken to explain the
  // empty reply.
  answer_stream("garbage\n{\"done\":true}\n");
  EXPECT_THAT(streamed(), ElementsAre(incomplete + ": garbage"));

  settings.base_url = HttpServer::refusing_url();
  EXPECT_THAT(streamed(), ElementsAre(StartsWith("refused: error sending request")));
}

}  // namespace
}  // namespace zelvane::providers::ollama
