/*
 * Checks, for each protocol in a table, that the time limit on a reply bounds the silence between
 * pieces and not the length of the whole reply. A row holds one reply as a body and as stream
 * events, with the transcripts that both should give. The fixture scripts a server that sends the
 * pieces slowly or stalls, then reads the reply through a client and compares transcripts. A test
 * sets the limit and then the script before it asks for the reply.
 */
#include "providers/anthropic/client.h"
#include "providers/transcript_test.h"

namespace zelvane::providers {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// One reply of a protocol, as a whole body and as the events of a stream, and how each reads.
struct Protocol {
  // Becomes the name of the test, so it can hold only letters, digits and underscores; official()
  // also compares it to pick the client.
  const char* name;
  const char* provider_id;
  std::string whole_body;
  std::vector<std::string> stream_events;
  std::string whole_reply;
  Transcript stream_reply;
};

// GoogleTest finds this through the namespace of Protocol, so a failure shows the name of the row
// and not its bytes.
void PrintTo(const Protocol& protocol, std::ostream* out) { *out << protocol.name; }

std::string sse(std::string_view data) { return fmt::format("data: {}\n\n", data); }

std::vector<std::string> sse_events(std::initializer_list<std::string_view> data) {
  std::vector<std::string> events;
  for (const std::string_view each : data) events.push_back(sse(each));
  return events;
}

std::string openai_piece(std::string_view delta) {
  return fmt::format(R"({{"choices":[{{"index":0,"delta":{}}}]}})", delta);
}

std::string anthropic_text(std::string_view text) {
  return fmt::format(
      R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"{}"}}}})",
      text);
}

// With a finish, one event carries both text and reason, so the last gemini event reads as the
// single entry "text(d) finish(stop)".
std::string gemini_text(std::string_view text, std::string_view finish = "") {
  const std::string reason = finish.empty() ? "" : fmt::format(R"(,"finishReason":"{}")", finish);
  return fmt::format(R"({{"candidates":[{{"content":{{"parts":[{{"text":"{}"}}]}}{}}}]}})", text,
                     reason);
}

// The bodies in the table carry no usage, so a whole reply starts with zero counts. This stays
// above the strings built from it, as globals of one file are initialized in order of definition.
const std::string WHOLE_USAGE = "usage(in 0 cached 0 written 0 out 0 thought 0) ";

const std::string MESSAGES_WHOLE =
    R"({"content":[{"type":"text","text":"abcd"}],"stop_reason":"end_turn"})";
const std::vector<std::string> MESSAGES_EVENTS =
    sse_events({anthropic_text("a"), anthropic_text("b"), anthropic_text("c"), anthropic_text("d"),
                R"({"type":"message_stop"})"});
const std::string MESSAGES_WHOLE_REPLY = WHOLE_USAGE + "text(abcd) finish(end_turn)";
// No event carries a stop_reason, so the end reads as "stop", while the "end_turn" of the whole
// body comes through as sent.
const Transcript MESSAGES_STREAM_REPLY = {"text(a)", "text(b)", "text(c)", "text(d)",
                                          "text() finish(stop)"};

const Protocol PROTOCOLS[] = {
    {"openai",
     "openai",
     R"({"choices":[{"index":0,"message":{"role":"assistant","content":"abcd"},)"
     R"("finish_reason":"stop"}]})",
     sse_events({openai_piece(R"({"content":"a"})"), openai_piece(R"({"content":"b"})"),
                 openai_piece(R"({"content":"c"})"), openai_piece(R"({"content":"d"})"),
                 R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", "[DONE]"}),
     WHOLE_USAGE + "text(abcd) finish(stop)",
     {"text(a)", "text(b)", "text(c)", "text(d)", "finish(stop)"}},
    {"compatible_messages", "claude", MESSAGES_WHOLE, MESSAGES_EVENTS, MESSAGES_WHOLE_REPLY,
     MESSAGES_STREAM_REPLY},
    // The loopback server stands in for the official origin.
    {"official_messages", "moonshot_ai_plan", MESSAGES_WHOLE, MESSAGES_EVENTS, MESSAGES_WHOLE_REPLY,
     MESSAGES_STREAM_REPLY},
    {"gemini",
     "gemini",
     gemini_text("abcd", "STOP"),
     sse_events({gemini_text("a"), gemini_text("b"), gemini_text("c"), gemini_text("d", "STOP")}),
     WHOLE_USAGE + "text(abcd) finish(stop)",
     {"text(a)", "text(b)", "text(c)", "text(d) finish(stop)"}},
    {"ollama",
     "ollama",
     R"({"message":{"content":"abcd"},"done":true,"done_reason":"stop"})",
     {"{\"message\":{\"content\":\"a\"}}\n", "{\"message\":{\"content\":\"b\"}}\n",
      "{\"message\":{\"content\":\"c\"}}\n", "{\"message\":{\"content\":\"d\"}}\n",
      "{\"done\":true,\"done_reason\":\"stop\"}\n"},
     WHOLE_USAGE + "text(abcd) finish(stop)",
     {"text(a)", "text(b)", "text(c)", "text(d)", "text() finish(stop)"}},
};

std::vector<std::string> cut_in_five(std::string_view body) {
  std::vector<std::string> pieces;
  // Rounds up so that no sixth piece is left over: the 63 bytes of the ollama body give a size of
  // 13, hence four pieces of 13 and one of 11, where 12 would leave 3 bytes over. An empty body
  // gives no pieces.
  const std::size_t size = (body.size() + 4) / 5;
  for (std::size_t at = 0; at < body.size(); at += size) pieces.emplace_back(body.substr(at, size));
  return pieces;
}

// The test's clock jumps ahead before each piece, so that a reply takes longer than the limit in
// all while no pause between two pieces comes near it.
class TimeLimits : public ProtocolTest, public ::testing::WithParamInterface<Protocol> {
 protected:
  TimeLimits() : ProtocolTest(GetParam().provider_id) {}

  bool official() const { return std::string_view(GetParam().name) == "official_messages"; }

  std::string whole_reply() {
    if (!official()) return whole();
    const PacketLog log("moonshot_ai_plan", "chat", "", context);
    return transcribe(official_client()->chat({history, nullptr, 0, log}, context));
  }

  Transcript streamed_reply() {
    if (!official()) return streamed();
    const PacketLog log("moonshot_ai_plan", "stream_chat", "", context);
    auto opened = official_client()->open_stream({history, nullptr, 0, log}, context);
    if (!opened) return transcribe(fail(opened.error()), context);
    return transcribe(ChatChunkStream(std::move(*opened), log), context);
  }

  std::unique_ptr<ProviderClient> official_client() const {
    return anthropic::make_client(ProviderKind::MoonshotAiPlan, settings, server.url());
  }

  void trickle(std::vector<std::string> pieces, std::string_view type) {
    // The handler runs once a request comes in, after trickle has returned, so it owns its pieces
    // and its type.
    script([this, pieces = std::move(pieces), type = std::string(type)](Reply& reply) {
      reply.begin(200, type);
      for (const std::string& piece : pieces) {
        std::this_thread::sleep_for(5ms);
        sandbox.clock().advance(settings.time_limit / 3);
        reply.write(piece);
      }
      reply.end();
    });
  }
};

INSTANTIATE_TEST_SUITE_P(, TimeLimits, ::testing::ValuesIn(PROTOCOLS),
                         [](const auto& each) { return std::string(each.param.name); });

TEST_P(TimeLimits, AReplyThatKeepsComingIsNeverCutOff) {
  settings.time_limit = 10s;
  trickle(cut_in_five(GetParam().whole_body), "application/json");
  EXPECT_EQ(whole_reply(), GetParam().whole_reply);
  trickle(GetParam().stream_events, "text/event-stream");
  EXPECT_EQ(streamed_reply(), GetParam().stream_reply);
  // Proves that the clock did pass the limit. The gemini row has the fewest pieces, five of the
  // body and four events, and nine jumps of a third of 10s make about 30s, above the 20s required.
  EXPECT_GT(sandbox.clock().skipped(), 2 * settings.time_limit);
}

TEST_P(TimeLimits, SilenceEndsTheWait) {
  settings.time_limit = 100ms;
  script([](Reply& reply) { reply.stall(); });
  EXPECT_THAT(whole_reply(), AllOf(StartsWith("refused: "), HasSubstr("operation timed out")));
  const std::string first_event = GetParam().stream_events.front();
  script([&](Reply& reply) {
    reply.begin();
    reply.write(first_event);
    reply.stall();
  });
  // The piece that came before the silence is still delivered, and the error follows it as the
  // last entry.
  EXPECT_THAT(streamed_reply(),
              ElementsAre(GetParam().stream_reply.front(),
                          AllOf(StartsWith("error: "), HasSubstr("operation timed out"))));
}

}  // namespace
}  // namespace zelvane::providers
