/*
 * Tests the Gemini client against a local HTTP server, from the URL and body it sends to the
 * transcript or error it makes of the answer. Most tests set an answer, run the same exchange
 * through `streamed()` and `whole()`, and compare the text that describes the outcome. Settings,
 * history and tools stay as they were last set within a test, so the order of the steps in it
 * matters.
 */
#include "providers/exchange.h"
#include "providers/gemini/request.h"
#include "providers/transcript_test.h"

namespace zelvane::providers::gemini {
namespace {

using namespace testing;

// Makes the JSON of one reply or stream event with a single candidate. `parts` is the text of a
// JSON array; with no `finish_reason` the field is left out, as in an event before the last.
std::string candidate(std::string_view parts, std::string_view finish_reason = "") {
  Json first{{"content", {{"parts", json_of(parts)}}}};
  if (!finish_reason.empty()) first["finishReason"] = finish_reason;
  return dump_json({{"candidates", Json::array({first})}});
}

class Gemini : public ProtocolTest {
 protected:
  Gemini() : ProtocolTest("gemini") {}
};

TEST(GeminiUrl, CompletesOnlyTheOfficialHost) {
  const std::string official = "https://generativelanguage.googleapis.com";
  // A blank setting means the official host, which gets "/v1beta" unless a version is given;
  // "/v1/" keeps its version and loses the slash. Another host is taken as written, so a gateway
  // can have a path of its own.
  const std::pair<std::string, std::string> cases[] = {{" ", official + "/v1beta"},
                                                       {official, official + "/v1beta"},
                                                       {official + "/v1/", official + "/v1"},
                                                       {"http://h/gemini", "http://h/gemini"}};
  for (const auto& [given, base] : cases) {
    EXPECT_EQ(must(gemini_method_url(given, "m", "run")), base + "/models/m:run");
  }
  // Model names may come with "models/" in front, as Gemini's own list gives them, and it must not
  // be doubled.
  EXPECT_EQ(must(gemini_method_url("http://h", "models/m", "run")), "http://h/models/m:run");
}

TEST_F(Gemini, SendsOneBodyToEitherMethod) {
  settings.system_prompt = "P";
  // 2^40 does not fit a signed 32-bit integer, so the body below must hold the largest that does,
  // 2147483647.
  settings.output_max_tokens = 1ULL << 40;
  // The system message joins the configured prompt as "P\nS", and the empty user message makes no
  // content, which leaves `contents` empty.
  set_history(R"([{"role":"system","content":"S"},{"role":"user","content":""}])");
  // The first tool has no function and is dropped. The second loses "strict", and its schema names
  // no properties.
  set_tools(R"([{"no":"function"},{"function":{"name":"ls","description":"d","strict":true,
      "parameters":{"$schema":"s","additionalProperties":false,
                    "anyOf":[{"type":"object","additionalProperties":true}]}}}])");
  // Streamed first and whole second, which is the order the targets are checked in.
  streamed();
  whole();
  const auto requests = server.requests();
  EXPECT_EQ(requests.at(0).target, "/models/m1:streamGenerateContent?alt=sse");
  EXPECT_EQ(requests.at(1).target, "/models/m1:generateContent");
  for (const ReceivedRequest& request : requests) {
    EXPECT_EQ(request.headers.at("x-goog-api-key"), "key-of-the-test");
    EXPECT_EQ(request.body,
              R"({"contents":[],)"
              R"("systemInstruction":{"parts":[{"text":"P\nS"}]},)"
              // A tool without properties is declared without parameters.
              R"("tools":[{"function_declarations":[{"name":"ls","description":"d"}]}],)"
              R"("generationConfig":{"temperature":0.7,"maxOutputTokens":2147483647}})");
  }
  // Both exchanges went over one connection: the first was left in a state to be used again.
  EXPECT_EQ(server.connection_count(), 1U);

  // When no tool is usable the key itself must be gone, not sent with an empty list.
  set_tools(R"([{"no":"function"}])");
  EXPECT_FALSE(sent_body().contains("tools"));
}

TEST_F(Gemini, ConvertsTheHistory) {
  // Each call and result tests one form. Arguments that are no JSON, "oops", go under "_raw", and
  // empty ones become {}. A result that is an object is sent as it is, other text goes under
  // "output", and the markers "ToolResultJSON:" and "ToolResult:" are taken off. Result "z"
  // answers no call, so it leaves its place among the answers and follows them as user text. The
  // empty assistant message disappears, and the call written out as text becomes a real one.
  set_history(
      R"([{"role":"assistant","content":"c","reasoning_content":"r","tool_calls":[
            {"id":"a","name":"t","arguments":"{\"x\":1}"},{"id":"b","name":"t","arguments":"oops"},
            {"id":"c","name":"t","arguments":""},{"id":"d","name":"t","arguments":{}},
            {"id":"e","name":"t","arguments":{}}]},
          {"role":"tool","tool_call_id":"a",
           "content":"{\"tool_name\":\"t\",\"success\":true,\"key_path\":\"k\"}"},
          {"role":"tool","tool_call_id":"b","content":"plain"},
          {"role":"tool","tool_call_id":"z","content":"late"},
          {"role":"tool","tool_call_id":"c","content":"[1]"},
          {"role":"tool","tool_call_id":"d",
           "content":"ToolResultJSON:{\"tool_use_id\":\"i\",\"result\":{\"a\":1}}"},
          {"role":"tool","tool_call_id":"e","content":"ToolResult:\n{\"id\":\"j\"}"},
          {"role":"user","content":"u"},{"role":"user","content":"v"},
          {"role":"assistant","content":""},
          {"role":"assistant","content":)"
      R"("<agent_tool_calls_json>[{\"name\":\"w\",\"arguments\":{\"x\":1}}]"}])");
  // Gemini made none of these calls, so they go with its placeholder for a signature; a user
  // turn opens the conversation, neighbouring replies go as one turn, and a call without a
  // result is answered.
  EXPECT_EQ(sent_body()["contents"], json_of(R"([
      {"role":"user","parts":[{"text":"Continue"}]},
      {"role":"model","parts":[{"text":"r","thought":true},{"text":"c"},
        {"functionCall":{"name":"t","args":{"x":1}},"thoughtSignature":"skip_thought_signature_validator"},
        {"functionCall":{"name":"t","args":{"_raw":"oops"}},"thoughtSignature":"skip_thought_signature_validator"},
        {"functionCall":{"name":"t","args":{}},"thoughtSignature":"skip_thought_signature_validator"},{"functionCall":{"name":"t","args":{}},"thoughtSignature":"skip_thought_signature_validator"},
        {"functionCall":{"name":"t","args":{}},"thoughtSignature":"skip_thought_signature_validator"}]},
      {"role":"user","parts":[
        {"functionResponse":{"name":"t",
                             "response":{"success":true,"key_path":"k","output":"t k ok"}}},
        {"functionResponse":{"name":"t","response":{"output":"plain"}}},
        {"functionResponse":{"name":"t","response":{"output":"[1]"}}},
        {"functionResponse":{"name":"t","response":{"a":1}}},
        {"functionResponse":{"name":"t","response":{"id":"j"}}}]},
      {"role":"user","parts":[{"text":"Tool output: late"}]},
      {"role":"user","parts":[{"text":"u"}]},{"role":"user","parts":[{"text":"v"}]},
      {"role":"model","parts":[{"functionCall":{"name":"w","args":{"x":1}},"thoughtSignature":"skip_thought_signature_validator"}]},
      {"role":"user","parts":[{"functionResponse":{"name":"w",
        "response":{"output":"This tool call was not run, and has no result."}}}]}])"));

  // A call that Gemini signed goes back with its signature, and the other calls of its reply
  // without one, as they came.
  set_history(R"([{"role":"user","content":"u"},{"role":"assistant","content":"","tool_calls":[
      {"id":"a","name":"t","arguments":{},"thought_signature":"sig"},
      {"id":"b","name":"t","arguments":{}}]},
      {"role":"tool","tool_call_id":"a","content":"A"},{"role":"tool","tool_call_id":"b","content":"B"}])");
  // Index 1, because the history opens with a user turn of its own and needs no "Continue" before
  // it.
  EXPECT_EQ(sent_body()["contents"][1], json_of(R"({"role":"model","parts":[
      {"functionCall":{"name":"t","args":{}},"thoughtSignature":"sig"},
      {"functionCall":{"name":"t","args":{}}}]})"));
}

TEST_F(Gemini, AStreamKeepsEveryPartHoweverItIsCut) {
  // Covers text split inside a word and around a thought, a part of an unknown type, an empty
  // event, and a tool call marker split over two events, which stays plain text. The token counts
  // come in an event of their own after the finish reason, and must still be reported.
  const std::string body = as_events({
      candidate(R"([{"text":"h","thought":true},{"text":"Grü"},{"text":"m","thought":true},
                    {"inlineData":{}},{"text":"ße<agent_tool_"}])"),
      "{}",
      candidate(R"([{"functionCall":{"name":"f","args":{"b":1,"a":2}}},
                    {"functionCall":{"name":"g"}}])"),
      candidate(R"([{"functionCall":{"name":"h"}},{"text":"calls_json>[{\"name\":\"w\"}]"}])"),
      candidate("[]", "MAX_TOKENS"),
      R"({"usageMetadata":{"promptTokenCount":10,"cachedContentTokenCount":4,)"
      R"("candidatesTokenCount":5,"thoughtsTokenCount":2}})",
  });
  // One byte at a time splits "ü" and "ß" as well as every line of the framing; 7 gives uneven
  // cuts; 1 << 20 is longer than the body, so it goes out in one piece. The transcript must be the
  // same each time.
  for (const std::size_t piece_size : {1, 7, 1 << 20}) {
    answer_stream(body, piece_size);
    // Within an event the text is told before the calls, so "calls_json>" precedes call 2 although
    // `h` came first. Calls are numbered across the whole stream, not afresh in each event.
    EXPECT_EQ(streamed(),
              (Transcript{"thought(hm) text(Grüße<agent_tool_)",
                          R"(call(0 - f {"a":2,"b":1}) call(1 - g {}))",
                          R"(text(calls_json>[{"name":"w"}]) call(2 - h {}))", "finish(length)",
                          "usage(in 10 cached 4 written 0 out 5 thought 2)"}));
  }
}

TEST_F(Gemini, AWholeReplyJoinsItsParts) {
  answer(200, candidate(R"([{"text":"a"},{"text":"r","thought":true},{"text":"b"},
                            {"functionCall":{"name":"f"}},{"functionCall":{"name":"g"}}])"));
  // The text on both sides of the thought is joined to "ab". A whole reply without a finish reason
  // counts as stopped normally.
  EXPECT_THAT(whole(), EndsWith("thought(r) text(ab) call(0 - f {}) call(1 - g {}) finish(stop)"));
  // A blocked candidate in a whole reply is a success with empty text, and the finish reason alone
  // tells of the block.
  answer(200, candidate("[]", "SAFETY"));
  EXPECT_THAT(whole(), EndsWith("text() finish(content_filter)"));
}

TEST_F(Gemini, FailuresSayWhatHappened) {
  // Each body arrives with status 200, so the failure has to be found in the JSON; the second
  // string is the reason expected from it.
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"error":{"code":503}})", R"({"code":503})"},
      {R"({"promptFeedback":{"blockReason":"SAFETY"}})", "prompt blocked: SAFETY"}};
  for (const auto& [body, reason] : refusals) {
    // The candidate after the error must not show up: the failure ends the stream.
    answer_stream(as_events({body, candidate(R"([{"text":"late"}])", "STOP")}));
    EXPECT_THAT(streamed(), ElementsAre("error: Gemini stream error: " + reason));
    answer(200, body);
    EXPECT_EQ(whole(), "refused: Failed to execute Gemini chat: " + reason);
  }

  // An error in place of a reply is of the kind that its code names.
  answer_stream(as_events({R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED"}})"}));
  // Opening succeeds, as the status is 200; the error comes with the first event.
  auto stream = must(open_stream());
  EXPECT_EQ(stream.next(context).value().error().error.kind(), ErrorKind::RateLimited);

  answer(429, R"({"error":{"details":[{"retryDelay":"12.5s"}]}})");
  // 12.5 seconds from the body's details, in milliseconds.
  EXPECT_EQ(error_of(open_stream()).retry_after(), std::chrono::milliseconds(12'500));
  EXPECT_EQ(error_of(open_stream()).kind(), ErrorKind::RateLimited);

  answer(429, "{}");
  // The part both messages share; they differ only in the prefix that each kind of exchange puts
  // in front.
  const std::string status = ": HTTP code 429 Too Many Requests; description: {}";
  EXPECT_THAT(streamed(), ElementsAre("refused: Failed to start Gemini stream" + status));
  EXPECT_EQ(whole(), "refused: Failed to execute Gemini chat" + status);

  const std::string incomplete =
      "error: Gemini stream error: stream ended before the reply was complete";
  // A reply without a finish reason. If the body ends properly the stream is called incomplete,
  // and if the connection breaks the read error is told instead; the text that came first is kept
  // both times.
  const std::string half = as_events({candidate(R"([{"text":"a"}])")});
  answer_stream(half);
  EXPECT_THAT(streamed(), ElementsAre("text(a)", incomplete));
  break_off(half);
  EXPECT_THAT(streamed(), ElementsAre("text(a)", HasSubstr("stream error: error reading")));
  answer_stream(as_events({"garbage"}));
  EXPECT_THAT(streamed(), ElementsAre(StartsWith("error: Gemini stream error: ")));
  // Only a reply that has finished may end in something unreadable, such as a gateway's marker.
  answer_stream(as_events({candidate(R"([{"text":"a"}])"), "[DONE]"}));
  EXPECT_THAT(streamed(), ElementsAre("text(a)", StartsWith("error: Gemini stream error: ")));
  // After "STOP" neither the unreadable marker nor the empty event changes the outcome.
  answer_stream(as_events({candidate(R"([{"text":"a"}])", "STOP"), "[DONE]", "{}"}));
  EXPECT_THAT(streamed(), ElementsAre("text(a) finish(stop)"));
  // Neither body holds an event, so the stream's error quotes it. Read whole, "<html>" fails to
  // parse and "[]" parses but is no object; both failures carry the same prefix.
  for (const std::string body : {"<html>", "[]"}) {
    answer(200, body);
    EXPECT_THAT(streamed(), ElementsAre(incomplete +
                                        ": the reply is no event stream: 200 OK "
                                        "(application/json): " +
                                        body));
    EXPECT_THAT(whole(), HasSubstr("Gemini chat: error decoding response body"));
  }

  // Nothing accepts a connection at this address, so the error comes from sending and not from a
  // status.
  settings.base_url = HttpServer::refusing_url();
  EXPECT_THAT(streamed(), ElementsAre(HasSubstr("Gemini stream: error sending request")));
}

TEST_F(Gemini, SendsNothingThatCannotBeBuilt) {
  // The function has no description, which already fails while the body is being written.
  set_tools(R"([{"function":{"name":"undescribed"}}])");
  EXPECT_THAT(whole(),
              StartsWith("refused: Failed to deserialize FunctionDeclaration from tool.function"));
  // The unusable tool is still set, so this also shows that the key is reported ahead of it. The
  // message must say what is wrong with the key without quoting it.
  settings.api_key = "a\nb";
  EXPECT_THAT(whole(), AllOf(HasSubstr("api_key of the provider entry"),
                             HasSubstr("holds a line break"), Not(HasSubstr("a\nb"))));
  // Both failures came before anything was sent.
  EXPECT_THAT(server.requests(), IsEmpty());
}

}  // namespace
}  // namespace zelvane::providers::gemini
