#include "providers/anthropic/client.h"
#include "providers/transcript_test.h"

namespace zelvane::providers::anthropic {
namespace {

using namespace testing;

const std::string STOP = R"({"type":"message_stop"})";
const std::string INCOMPLETE =
    "error: Anthropic stream error: stream ended before the reply was complete";

std::string start(int index, std::string_view block) {
  return fmt::format(R"({{"type":"content_block_start","index":{},"content_block":{}}})", index,
                     block);
}

std::string delta(int index, std::string_view type, std::string_view key, std::string_view piece) {
  const Json change{{"type", type}, {key, piece}};
  return dump_json({{"type", "content_block_delta"}, {"index", index}, {"delta", change}});
}

std::string text(std::string_view piece) { return delta(0, "text_delta", "text", piece); }

std::string fragment(int index, std::string_view piece) {
  return delta(index, "input_json_delta", "partial_json", piece);
}

std::string stop_reason(std::string_view reason) {
  return dump_json({{"type", "message_delta"}, {"delta", {{"stop_reason", reason}}}});
}

class AnthropicReply : public ProtocolTest {
 protected:
  AnthropicReply() : ProtocolTest("anthropic") {}
};

TEST_F(AnthropicReply, AStreamGivesTheSameChunksHoweverItIsCut) {
  const std::string body =
      "event: ping\ndata: not JSON\n\nevent: empty\ndata:\n\n" +
      as_events({
          R"({"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":1,)"
          R"("cache_read_input_tokens":5,"cache_creation_input_tokens":3}}})",
          start(0, R"({"type":"thinking","thinking":""})"),
          delta(0, "thinking_delta", "thinking", "hm"),
          start(1, R"({"type":"text","text":"Grü"})"),
          text(""),
          text(R"(ße <agent_tool_calls_json>[{"name":"w","arguments":{"k":1}}])"),
          start(2, R"({"type":"tool_use","id":"a","name":"ls","input":{}})"),
          start(3, R"({"type":"tool_use"})"),
          fragment(2, R"({"p":)"),
          fragment(9, "of no call"),
          fragment(2, "1}"),
          R"({"type":"content_block_stop","index":2})",
          R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},)"
          R"("usage":{"output_tokens":42}})",
          STOP,
          "[DONE]",
      });
  for (const std::size_t piece_size : {1, 7, 1 << 20}) {
    answer_stream(body, piece_size);
    EXPECT_EQ(
        streamed(),
        (Transcript{"usage(in 15 cached 5 written 3 out 1 thought 0)", "text(Grü)",
                    R"(text(ße <agent_tool_calls_json>[{"name":"w","arguments":{"k":1}}]))",
                    "call(0 a ls )", "call(1   )", R"(call(0 a ls {"p":))", "call(0 a ls 1})",
                    "usage(in 0 cached 0 written 0 out 42 thought 0)", "text() finish(tool_use)"}));
  }
}

TEST_F(AnthropicReply, OddStreams) {
  const std::string whole_input = R"({"type":"tool_use","id":"a","name":"t","input":{"k":1}})";
  const std::pair<std::string, Transcript> cases[] = {
      // Nothing unknown loses the answer.
      {as_events({R"({"type":"newer"})", "[]", start(0, R"({"type":"server_tool_use"})"),
                  fragment(0, "{}"), delta(0, "citations_delta", "citation", ""), text("a"),
                  stop_reason("max_tokens"), STOP}),
       {"text(a)", "text() finish(max_tokens)"}},
      {as_events({text("a"), stop_reason("refusal"), STOP}),
       {"text(a)", "error: The provider blocked the reply (refusal)"}},
      {as_events({R"({"type":"message_start","message":{}})", text("a"), STOP}),
       {"text(a)", "text() finish(stop)"}},
      {as_events({text("a"), stop_reason("end_turn")}), {"text(a)", "text() finish(end_turn)"}},
      {as_events({stop_reason("end_turn")}) + R"(data: {"type":"mess)",
       {"text() finish(end_turn)"}},

      // The input that comes with the start of a block counts unless fragments follow.
      {as_events({start(0, whole_input), fragment(0, ""),
                  R"({"type":"content_block_stop","index":0})", text("a"), STOP}),
       {"call(0 a t )", "call(0 a t )", R"(call(0 a t {"k":1}))", "text(a)",
        "text() finish(stop)"}},
      {as_events({start(0, whole_input), start(1, whole_input), fragment(1, "{}"), STOP}),
       {"call(0 a t )", "call(1 a t )", "call(1 a t {})", R"(call(0 a t {"k":1}))",
        "text() finish(stop)"}},

      {as_events({stop_reason("model_context_window_exceeded"), STOP}),
       {"context limit: Anthropic stream error: model_context_window_exceeded"}},
      {as_events({text("a")}), {"text(a)", INCOMPLETE}},
      {as_events({text("a")}) + R"(data: {"type":"content_bl)", {"text(a)", INCOMPLETE}},
      {"", {INCOMPLETE}},
      {"<html>Sign in</html>",
       {INCOMPLETE +
        ": the reply is no event stream: 200 OK (text/event-stream): <html>Sign in</html>"}},
  };
  for (const auto& [body, expected] : cases) {
    answer_stream(body);
    EXPECT_EQ(streamed(), expected) << body;
  }
}

TEST_F(AnthropicReply, AnErrorEventShowsTheProvidersMessageAndEndsTheStream) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Busy"}})", "Busy"},
      {R"({"error":"Busy","message":"other"})", "Busy"},
      {R"({"type":"overloaded_error","message":"Busy"})", "Busy"},
      {R"({"error":{}})", "Unknown Anthropic error"},
      {"upstream gone", "upstream gone"}};
  for (const auto& [data, message] : cases) {
    answer_stream("event: error\n" + as_events({data, text("late"), STOP}));
    EXPECT_THAT(streamed(), ElementsAre("error: Anthropic stream error: " + message));
  }
  answer_stream(as_events({cases[0].first}));
  EXPECT_THAT(streamed(), ElementsAre("error: Anthropic stream error: Busy"));
}

TEST_F(AnthropicReply, AFinishedAnswerDoesNotWaitForTheConnection) {
  script([](Reply& reply) {
    reply.begin();
    reply.write(as_events({text("a"), STOP}));
    reply.stall();
  });
  EXPECT_THAT(streamed(), ElementsAre("text(a)", "text() finish(stop)"));
}

TEST_F(AnthropicReply, AWholeReplyKeepsTextAndCalls) {
  answer(200, R"({"content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"t"},7,
      {"type":"text","text":"b"},{"type":"tool_use","id":"i","name":"ls","input":{"b":1,"a":2}},
      {"type":"tool_use"}],"stop_reason":"tool_use","usage":{"input_tokens":10,
      "cache_read_input_tokens":4,"cache_creation_input_tokens":-1,"output_tokens":7}})");
  EXPECT_EQ(whole(),
            "usage(in 14 cached 4 written 0 out 7 thought 0) text(ab) "
            R"(call(4 i ls {"a":2,"b":1}) call(5   {}) finish(tool_use))");
  answer(200, R"({"content":[]})");
  EXPECT_THAT(whole(), EndsWith("text() finish(stop)"));
}

TEST_F(AnthropicReply, FailuresSayWhatHappened) {
  for (const std::string body : {R"({"error":"no credit"})", "[]", "<html>", ""}) {
    answer(200, body);
    EXPECT_EQ(whole(), "refused: Anthropic compatible error: 200 OK (application/json): " + body);
  }
  answer(401, "bad key-of-the-test");
  EXPECT_EQ(whole(), "refused: Anthropic compatible error 401 Unauthorized: bad ***");
  answer(529, "busy");
  EXPECT_THAT(
      streamed(),
      ElementsAre("refused: Anthropic compatible stream error 529 <unknown status code>: busy"));

  answer_stream(as_events({"{} {}", STOP}));
  EXPECT_THAT(streamed(), ElementsAre(StartsWith("error: ")));
  break_off(as_events({text("a")}));
  EXPECT_THAT(streamed(), ElementsAre("text(a)", StartsWith("error: Transport error: ")));
  settings.base_url = HttpServer::refusing_url();
  EXPECT_THAT(streamed(), ElementsAre(StartsWith("refused: error sending request")));
}

// The loopback server stands in for the official origin.
class AnthropicOfficial : public AnthropicReply {
 protected:
  Transcript streamed(ProviderKind kind = ProviderKind::Claude) {
    auto opened = make_client(kind, settings, server.url())->open_stream(request(), context);
    if (!opened) return transcribe(fail(opened.error()), context);
    return transcribe(ChatChunkStream(std::move(*opened), log), context);
  }

  std::string whole(ProviderKind kind = ProviderKind::MoonshotAiPlan) {
    return transcribe(make_client(kind, settings, server.url())->chat(request(), context));
  }

  ChatRequest request() const { return {history, offered(), settings.output_max_tokens, log}; }

  PacketLog log{"claude", "chat", "", context};
};

TEST_F(AnthropicOfficial, IsTakenOnlyBySomeKindsAndCalls) {
  const auto went_official = [&](auto&&) {
    const auto headers = last_request().headers;
    EXPECT_EQ(last_request().target, "/v1/messages");
    EXPECT_EQ(headers.at("anthropic-version"), "2023-06-01");
    if (headers.contains("user-agent")) return false;
    EXPECT_EQ(headers.at("x-api-key"), "key-of-the-test");
    EXPECT_FALSE(headers.contains("anthropic-beta"));
    return true;
  };
  using enum ProviderKind;
  settings.base_url += "/";
  for (const ProviderKind kind : {Claude, MoonshotAiPlan, MoonshotCnPlan, MinimaxGlobal}) {
    EXPECT_EQ(went_official(streamed(kind)), kind != MinimaxGlobal);
    EXPECT_EQ(went_official(whole(kind)), kind != MinimaxGlobal && kind != Claude);
  }
  settings.base_url += "v1";
  EXPECT_FALSE(went_official(streamed()));
  EXPECT_EQ(server.connection_count(), 1U);
}

TEST_F(AnthropicOfficial, GetsNothingThatItRefuses) {
  set_tools(R"([{"type":"function","function":{"name":"ls"}}])");
  answer_stream(as_events({text("a"), STOP}));
  EXPECT_THAT(streamed(), ElementsAre("text(a)", "text() finish(stop)"));
  EXPECT_THAT(last_request().body,
              EndsWith(R"({"type":"object"}}],"temperature":0.7,"stream":true})"));

  settings.top_p = 0.95;
  answer(200, R"({"content":[{"type":"text","text":"a"}],"stop_reason":"end_turn"})");
  EXPECT_THAT(whole(), EndsWith("text(a) finish(end_turn)"));
  EXPECT_THAT(last_request().body, EndsWith(R"("top_p":0.95,"stream":false})"));
}

TEST_F(AnthropicOfficial, WordsFailuresByTheirStatus) {
  struct Case {
    int status;
    std::string body;
    std::string headers;
    std::string message;
  };
  const Case cases[] = {
      // The type tells recovery that trying again is no use, and the words that compacting is.
      {400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long"}})",
       "", "API error (400): invalid_request_error: prompt is too long"},
      {400, "plain", "", "Invalid request: plain"},
      {401, "who", "", "Authentication failed: who"},
      {403, "no", "", "Authentication failed: no"},
      {404, "gone", "",
       "API error (404): gone (the address asked was " + server.url() + "/v1/messages)"},
      {429, "", "Retry-After: 30\r\n", "Rate limit exceeded. Retry after: Some(30)"},
      {429, "", "Retry-After: 1.5\r\n", "Rate limit exceeded. Retry after: None"},
      {529, "busy", "", "Server error (529): busy"}};
  for (const Case& each : cases) {
    script([=](Reply& reply) { reply.send(each.status, each.body, "text/plain", each.headers); });
    EXPECT_THAT(streamed(), ElementsAre("refused: " + each.message));
    EXPECT_EQ(whole(), "refused: " + each.message);
  }

  answer(201, as_events({STOP}));
  EXPECT_THAT(streamed(), ElementsAre("text() finish(stop)"));
  EXPECT_THAT(whole(), StartsWith("refused: API error (201): "));
  answer(200, R"({"error":"busy"})");
  EXPECT_EQ(whole(), R"(refused: HTTP request failed: error decoding response body: 200 OK )"
                     R"((application/json): {"error":"busy"})");
  break_off("");
  EXPECT_THAT(whole(), StartsWith("refused: HTTP request failed: "));
  answer_stream(as_events({"{"}));
  EXPECT_THAT(
      streamed(),
      ElementsAre(StartsWith("error: Stream parsing error: Failed to parse event 'message': ")));
  break_off("");
  EXPECT_THAT(streamed(), ElementsAre(StartsWith("error: Stream parsing error: Transport error")));
  settings.api_key = "line\nbreak";
  EXPECT_THAT(whole(), StartsWith("refused: HTTP request failed: builder error"));
}

}  // namespace
}  // namespace zelvane::providers::anthropic
