/*
 * Runs the clients of the chat-completions protocol over HTTP against a scripted server, checking
 * the requests they send and how streams, whole replies and failures are reported. The fixture
 * starts with the provider "xai" and one tool, and tests switch the provider where a kind behaves
 * differently. Transcripts hold one string per chunk. The server keeps its requests for the length
 * of a test, so the counts include the earlier ones.
 */
#include "providers/transcript_test.h"

namespace zelvane::providers {
namespace {

using namespace std::chrono_literals;
using namespace zelvane::testing;
using ::testing::AllOf;

constexpr const char* CODING_PLAN = "alibaba-cloud-coding-plan";
// Text without a finish reason; a stream of this event alone is incomplete for most kinds.
// Together with `STOP` it makes a complete reply.
constexpr const char* HI = R"({"choices":[{"delta":{"content":"Hi"}}]})";
constexpr const char* STOP = R"({"choices":[{"finish_reason":"stop"}]})";
// The empty second call shows what stands in for a missing id, name and arguments.
constexpr const char* WHOLE = R"({"model":"served","usage":{"prompt_tokens":3},"choices":[{
    "finish_reason":"length","message":{"content":"Whole","tool_calls":[
      {"id":"c","function":{"name":"f","arguments":{"a":1}}}, {}]}}]})";

class OpenAiClient : public ProtocolTest {
 protected:
  OpenAiClient() : ProtocolTest("xai") {
    set_tools(R"([{"type":"function","function":{"name":"f"}}])");
  }

  // Sends exactly one streamed request, unless the client itself asks again, which the coding
  // plan's tests rely on when they count requests.
  Transcript streamed_from(std::string body) {
    answer_stream(std::move(body));
    return streamed();
  }
};

TEST_F(OpenAiClient, EveryKindStreamsAndChatsOverOneConnection) {
  // `id` is the id of the provider entry, `name` the kind it must resolve to, and `version` the
  // path expected before `/chat/completions`. `has_format_rule` tells whether a format rule
  // follows the system prompt.
  struct Case {
    std::string id;
    std::string name;
    std::string version;
    bool has_format_rule = false;
  };
  // "mine" is no known id and so falls to the general `openai_compatible` kind.
  const Case cases[] = {
      {"openai", "openai"},
      {"mine", "openai_compatible", "/v1"},
      {"openrouter", "openrouter", "/v1"},
      {"moonshot-cn", "moonshot_cn", "/v1"},
      {"moonshot-ai", "moonshot_ai", "/v1"},
      {"bigmodel-cn", "bigmodel_cn", "", true},
      {"bigmodel-cn-plan", "bigmodel_cn_plan", "", true},
      {"z-ai", "z_ai", "", true},
      {"z-ai-plan", "z_ai_plan", "", true},
      {"deepseek", "deepseek"},
      {"alibaba-cloud-cn", "alibaba_cloud_cn"},
      {"alibaba-cloud-sg", "alibaba_cloud_sg"},
      {"alibaba-cloud-us", "alibaba_cloud_us"},
      {CODING_PLAN, "alibaba_cloud_coding_plan"},
      {"xai", "xai"},
      {"siliconflow", "siliconflow"},
  };
  // No finish reason comes, but `[DONE]` alone also completes a stream. The text that looks like a
  // list of calls has to stay text.
  const std::string body = as_events(
      {R"({"choices":[{"delta":{"tool_calls":[{"id":"c","function":{"name":"f"}}]}}]})",
       R"({"choices":[{"delta":{"content":"<agent_tool_calls_json>[{\"name\":\"g\"}]"}}]})",
       "[DONE]"});
  for (const auto& [id, name, version, has_format_rule] : cases) {
    SCOPED_TRACE(id);
    // Answers go out in this order, so the streamed request has to come before the whole one
    // below.
    script_in_turn({streaming(body), sending(200, WHOLE)});
    settings.provider_id = id;
    settings.protocol = id == "openai" ? "OpenAI" : "OpenAICompatible";
    settings.system_prompt = "P";
    EXPECT_EQ(ProviderHandle(settings).kind().name, name);
    EXPECT_THAT(streamed(), ElementsAre("call(0 c f )", StartsWith("text(<agent")));
    EXPECT_EQ(must(fetch_whole()).content, "Whole");
    // Counted over the whole loop: all kinds share one connection, which also means that a
    // finished stream gives it back for the next request.
    EXPECT_EQ(server.connection_count(), 1U);

    std::vector<ReceivedRequest> requests = server.requests();
    // Requests pile up from one case to the next, so only the last two are kept: the stream at 0,
    // the whole reply at 1.
    requests.erase(requests.begin(), requests.end() - 2);
    for (ReceivedRequest& request : requests) {
      // For "mine" this compares with "POST/v1/chat/completions", for "openai" with
      // "POST/chat/completions".
      EXPECT_EQ(request.method + request.target, "POST" + version + "/chat/completions");
      EXPECT_EQ(request.headers["authorization"], "Bearer key-of-the-test");
      EXPECT_EQ(request.headers["openai-beta"], "assistants=v2");
      EXPECT_EQ(request.headers["content-type"], "application/json");
      EXPECT_THAT(request.headers["user-agent"], HasSubstr("Zelvane/"));
      // In the raw string `\n` is a backslash and a letter, just as JSON text escapes a line
      // break. Without the rule the prompt ends right after "P".
      EXPECT_THAT(request.body, HasSubstr(has_format_rule ? R"("P\n\n\n\n[STRICT)" : R"("P"})"));
      EXPECT_THAT(request.body, EndsWith(R"({"name":"f"}}],"tool_choice":"auto"})"));
    }
    EXPECT_EQ(requests[0].headers["accept"], "text/event-stream");
    EXPECT_THAT(requests[0].body,
                HasSubstr(R"("stream":true,"stream_options":{"include_usage":true},)"));
    // `temperature` follows `stream` directly, so a whole reply asks for no `stream_options`.
    EXPECT_THAT(requests[1].body, HasSubstr(R"("stream":false,"temperature")"));
  }
}

TEST_F(OpenAiClient, GivesTheSameChunksHoweverTheBytesAreCut) {
  // Mixes in what a reader has to get past: a comment line, an empty event, an empty id, an empty
  // finish reason, a null usage, and an event after `[DONE]`.
  const std::string body =
      ": ping\r\n\r\n" +
      as_events(
          {R"({"id":"","choices":[{"delta":{"role":"odd","content":"","reasoning_content":"hm"}}]})",
           "",
           R"({"id":"r","model":"m1","created":7,"choices":[{"delta":{"content":"中😀"}},)"
           R"({"delta":{"function_call":{"name":"old"}},"finish_reason":""}]})",
           R"({"id":"s","choices":[{"delta":{"tool_calls":[{"index":4,"function":{"arguments":"{"}}]}}]})",
           R"({"choices":[{"delta":{"content":"<agent_tool_"}}],"usage":null})",
           R"({"choices":[{"delta":{"content":"calls_json>[1]"},"finish_reason":"eos"}]})",
           R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":20,)"
           R"("prompt_tokens_details":{"cached_tokens":30},)"
           R"("completion_tokens_details":{"reasoning_tokens":5}}})",
           R"({"usage":{"prompt_tokens":-1,"completion_tokens":21}})", "[DONE]", HI});
  // Pieces of one to three bytes cut through "😀", which has four bytes in UTF-8, and through the
  // line ends.
  for (const std::size_t piece_size : {1, 2, 3, 7, 4096}) {
    answer_stream(body, piece_size);
    // Two choices in one event give two chunks. The old `function_call` becomes call 0, and a
    // given index of 4 is kept. The marker split over two events comes out as two plain texts. A
    // token count of -1 reads as 0, and the "Hi" after `[DONE]` never appears.
    EXPECT_THAT(streamed(),
                ElementsAre("thought(hm) text()", "text(中😀)", "call(0 - old )", "call(4 - - {)",
                            "text(<agent_tool_)", "text(calls_json>[1]) finish(eos)",
                            "usage(in 100 cached 30 written 0 out 20 thought 5)",
                            "usage(in 0 cached 0 written 0 out 21 thought 0)"));
  }

  ChatChunkStream stream = must(open_stream());
  while (stream.next(context)) continue;
  // The first id that is not empty wins: "" is passed over, "r" is kept, and the later "s" does
  // not replace it.
  EXPECT_EQ(stream.metadata(), (chat::ReplyMetadata{"r", "m1", std::nullopt, 7}));
}

TEST_F(OpenAiClient, KeepsCallsApartThatComeWithoutAnIndex) {
  const auto calls = [](std::string_view list) {
    return fmt::format(R"({{"choices":[{{"delta":{{"tool_calls":[{}]}}}}]}})", list);
  };
  // A repeated id stays with its call, so both pieces of "a" have index 0. A piece without an id
  // belongs to the latest call, again 0. The new ids "b" and "c" open calls 1 and 2, although "b"
  // has the same function name as "a". Arguments sent as an object come out as JSON text.
  EXPECT_THAT(streamed_from(as_events(
                  {calls(R"({"id":"a","function":{"name":"f","arguments":"{"}})"),
                   calls(R"({"id":"a","function":{"name":"f","arguments":" "}})"),
                   calls(R"({"function":{"arguments":"}"}},{"id":"b","function":{"name":"f"}})"),
                   calls(R"({"id":"c","function":{"name":"g","arguments":{"x":1}}})"), "[DONE]"})),
              ElementsAre("call(0 a f {)", "call(0 a f  )", "call(0 - - }) call(1 b f )",
                          R"(call(2 c g {"x":1}))"));
}

TEST_F(OpenAiClient, DoesNotWaitForTheBodyAfterItsLastEvent) {
  script([](Reply& reply) {
    reply.begin();
    reply.write(as_events({HI, "[DONE]"}));
    // The body is never finished, so a client that waited for its end after `[DONE]` would hang
    // here.
    reply.stall();
  });
  EXPECT_THAT(streamed(), ElementsAre("text(Hi)"));
}

TEST_F(OpenAiClient, AReasonersTextIsNeverACall) {
  settings.provider_id = "deepseek";
  settings.model = "deepseek-r1";
  // The marker comes out as ordinary text, and the finish reason stays `stop` instead of turning
  // into one for calls.
  EXPECT_THAT(streamed_from(as_events(
                  {R"({"choices":[{"delta":{"content":"<agent_tool_calls_json>[1]"}}]})", STOP})),
              ElementsAre(StartsWith("text(<agent"), "finish(stop)"));
}

TEST_F(OpenAiClient, TellsBadEventsApart) {
  // Events without `choices`, broken JSON and an unknown finish reason are each reported while the
  // stream goes on, as the "Hi" after the garbage shows. The error object ends it, so the last
  // "Hi" is missing.
  EXPECT_THAT(
      streamed_from(as_events(
          {R"({"other":1})", "{garbage", HI,
           R"({"choices":[{"finish_reason":"context_length_exceeded"}]})",
           R"({"choices":[],"error":{"type":"t","message":"m","param":"p","code":5}})", HI})),
      ElementsAre(AllOf(StartsWith("skipped: OpenAI stream error"), HasSubstr("field `choices`")),
                  StartsWith("error: OpenAI stream error: failed to deserialize"), "text(Hi)",
                  StartsWith("context limit: OpenAI stream error: unknown variant "
                             "`context_length_exceeded`, expected one of `stop`, `length`"),
                  StartsWith("error: OpenAI stream error: t: m (param: p) (code: 5) (")));
}

TEST_F(OpenAiClient, AReplyIsCompleteOnlyWithItsFinishReason) {
  const auto ended = StartsWith("error: OpenAI stream error: Stream ended");
  // Neither a finish reason nor `[DONE]` arrives, so the text is delivered and an error follows
  // it.
  EXPECT_THAT(streamed_from(as_events({HI})), ElementsAre("text(Hi)", ended));
  EXPECT_THAT(streamed_from(""), ElementsAre(ended));
  // The body has no event in it; the error quotes it, so that a login page can be recognised.
  EXPECT_THAT(streamed_from("<html>Log in</html>"), ElementsAre(AllOf(ended, HasSubstr("Log in"))));
  break_off(as_events({HI}) + "data: {");
  EXPECT_THAT(streamed(), ElementsAre("text(Hi)", AllOf(ended, HasSubstr("connection"))));
  // Once the finish reason is in, a broken connection no longer spoils the reply.
  break_off(as_events({HI, STOP}));
  EXPECT_THAT(streamed(), ElementsAre("text(Hi)", "finish(stop)"));
}

TEST_F(OpenAiClient, AFailedRequestFailsAsTheStreamWouldSayIt) {
  // Asks twice, streamed and whole, so each use adds two requests when the server can be reached.
  // Only the stream's error has to start with the brand, and neither may show the key.
  const auto expect_failure = [&](const std::string& text) {
    EXPECT_THAT(streamed(), ElementsAre(AllOf(StartsWith("refused: OpenRouter stream error: "),
                                              HasSubstr(text), Not(HasSubstr("key-of")))));
    EXPECT_THAT(error_of(fetch_whole()).describe(),
                AllOf(HasSubstr(text), Not(HasSubstr("key-of"))));
  };
  settings.provider_id = "openrouter";
  // The server repeats the key in its message, and it must come out as `***`. The null code is not
  // mentioned.
  answer(401, R"({"error":{"type":"auth","message":"Bad key-of-the-test","code":null}})");
  expect_failure("status code 401 Unauthorized: auth: Bad ***");
  answer(400, R"({"error":"unknown variant `x`, expected one of"})");
  expect_failure("status code 400 Bad Request: unknown variant");
  // The byte 0xFF is not valid UTF-8 and is replaced by U+FFFD in the message.
  answer(502, "<html>\xff</html>\n");
  expect_failure("status code 502 Bad Gateway: <html>\uFFFD</html>");
  answer(429, R"({"error":{"type":"insufficient_quota","message":"Pay"}})");
  expect_failure("status code 429 Too Many Requests: insufficient_quota: Pay");
  // Four answers, each asked for twice.
  EXPECT_EQ(server.requests().size(), 8U);

  // A line break would end the header early and turn the rest into a header of its own. The
  // request therefore fails before it is sent, and the message names the entry and the model but
  // not the key.
  settings.api_key = "key-of-the-test\r\nX-Injected: 1";
  const std::string refused =
      "refused: The api_key of the provider entry \"openrouter\" (model \"" + settings.model +
      "\") holds a line break, which no HTTP header may hold";
  EXPECT_THAT(streamed(), ElementsAre(refused));
  EXPECT_EQ(whole(), refused);
  // Still 8, so neither of the two attempts reached the server.
  EXPECT_EQ(server.requests().size(), 8U);

  // Cleared first, as the line break would otherwise be refused before any connection is tried.
  settings.api_key.clear();
  settings.base_url = HttpServer::refusing_url();
  expect_failure("error sending request");
}

TEST_F(OpenAiClient, ReadsAWholeReply) {
  script_in_turn({sending(200, WHOLE), sending(200, R"({"choices":[]})")});
  // The calls are numbered by their place. The empty one gets the id "unknown", no name and the
  // arguments `{}`. The reply's own `length` stays, even with calls.
  EXPECT_EQ(
      must(fetch_whole()),
      (chat::ChatResponse{.content = "Whole",
                          .tool_calls = {{0, "c", "f", R"({"a":1})"}, {1, "unknown", "", "{}"}},
                          .finish_reason = chat::openai_finish_reason("length"),
                          .usage = {.input_tokens = 3},
                          .metadata = {.model = "served"}}));
  // An empty list of choices is an empty reply, not a failure; a missing list is one, as the cases
  // below show.
  EXPECT_EQ(must(fetch_whole()), chat::ChatResponse());

  // These all come with status 200, so the failure has to be found in the body. A message in an
  // error object is shown alone, ahead of the missing `choices`.
  const std::pair<std::string, std::string> failures[] = {
      {"<html>", "failed to deserialize api response: "},
      {"{}", "failed to deserialize api response: missing field `choices`"},
      {R"({"error":{"message":"Overloaded"}})", "Overloaded"},
  };
  for (const auto& [body, text] : failures) {
    answer(200, body);
    EXPECT_THAT(error_of(fetch_whole()).message(), StartsWith(text));
  }
}

TEST_F(OpenAiClient, TheCodingPlanForgivesAnEarlyClose) {
  settings.provider_id = CODING_PLAN;
  // The event without choices is passed over in silence, and an end without a finish reason is
  // accepted once there was text.
  EXPECT_THAT(streamed_from(as_events({"{}", HI})), ElementsAre("text(Hi)"));
  EXPECT_THAT(streamed_from(as_events({R"({"error":"Quota"})"})),
              ElementsAre(HasSubstr("error: Quota")));
  // One request for each stream: neither text nor a reported error makes the client ask again.
  EXPECT_EQ(server.requests().size(), 2U);
}

TEST_F(OpenAiClient, TheCodingPlanFetchesAnEmptyStreamWhole) {
  settings.provider_id = CODING_PLAN;
  // Two rounds of a stream and its fallback. The first stream has an event without choices, the
  // second nothing at all; the first fallback succeeds and the second fails.
  script_in_turn(
      {streaming(as_events({"{}"})), sending(200, WHOLE), streaming(""), sending(500, "Down")});
  // The whole reply is handed out as chunks in a fixed order: text, calls, finish reason, usage.
  EXPECT_THAT(streamed(),
              ElementsAre("text(Whole)", R"(call(0 c f {"a":1}) call(1 unknown  {}))",
                          "finish(length)", "usage(in 3 cached 0 written 0 out 0 thought 0)"));
  // Request 0 was the stream, so 1 is the fallback, which must ask for a whole reply.
  EXPECT_THAT(server.requests()[1].body, HasSubstr(R"("stream":false)"));
  // When the fallback fails too, a single error tells of both failures, with the model and the
  // status of the second answer.
  EXPECT_THAT(streamed(),
              ElementsAre("error: OpenAI stream ended before any valid choices for model "
                          "'m1', and non-stream fallback failed: status code 500 Internal "
                          "Server Error: Down"));
}

}  // namespace
}  // namespace zelvane::providers
