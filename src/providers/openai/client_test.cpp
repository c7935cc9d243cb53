#include <semaphore>

#include "base/json.h"
#include "providers/provider_handle.h"
#include "testing/expect.h"
#include "testing/http_server.h"
#include "testing/sandbox.h"

namespace zelvane::providers {
namespace {

using namespace std::chrono_literals;
using namespace zelvane::testing;
using ::testing::AllOf;

constexpr const char* CODING_PLAN = "alibaba-cloud-coding-plan";
constexpr const char* HI = R"({"choices":[{"delta":{"content":"Hi"}}]})";
constexpr const char* STOP = R"({"choices":[{"finish_reason":"stop"}]})";
constexpr const char* WHOLE = R"({"model":"served","usage":{"prompt_tokens":3},"choices":[{
    "finish_reason":"length","message":{"content":"Whole","tool_calls":[
      {"id":"c","function":{"name":"f","arguments":{"a":1}}}, {}]}}]})";

std::string events(std::initializer_list<std::string_view> all) {
  std::string body;
  for (const std::string_view data : all) body += fmt::format("data: {}\r\n\r\n", data);
  return body;
}

std::string describe(const StreamItem& item) {
  if (!item) {
    constexpr const char* KINDS[] = {"failed", "skip", "limit"};
    return fmt::format("{}: {}", KINDS[static_cast<int>(item.error().kind)], item.error().error);
  }
  std::string text = item->content.value_or("");
  for (const chat::ToolCallPiece& piece : item->tool_calls) {
    text += fmt::format("[{} {} {} {}]", piece.index, piece.id.value_or("-"),
                        piece.name.value_or("-"), piece.arguments);
  }
  if (item->finish_reason) text += fmt::format("<{}>", *item->finish_reason);
  if (const auto& usage = item->usage) {
    text += fmt::format("({} {} {} {})", usage->input_tokens, usage->input_cached_tokens,
                        usage->output_tokens, usage->output_thinking_tokens);
  }
  return text;
}

class OpenAiClient : public ::testing::Test {
 protected:
  // Each step answers one request, and the last all further ones.
  void script(std::vector<std::function<void(Reply&)>> steps) {
    auto count = std::make_shared<std::atomic<std::size_t>>();
    server_.emplace([count, steps](const ReceivedRequest&, Reply& reply) {
      steps[std::min((*count)++, steps.size() - 1)](reply);
    });
    settings_.base_url = server_->url();
  }

  static auto streaming(std::string body, std::size_t piece_size = 1 << 20) {
    return [=](Reply& reply) { reply.stream(body, piece_size); };
  }
  static auto sending(int status, std::string body) {
    return [=](Reply& reply) { reply.send(status, body); };
  }
  static auto cutting_off(std::string body) {
    return [=](Reply& reply) {
      reply.begin();
      reply.write(body);
    };
  }

  ChatChunkStream open() {
    return must(ProviderHandle(settings_).stream_chat(history_, &tools_, context_));
  }

  std::vector<std::string> items() {
    std::vector<std::string> described;
    ChatChunkStream stream = open();
    while (const auto item = stream.next(context_)) described.push_back(describe(*item));
    EXPECT_FALSE(stream.next(context_));
    metadata_ = stream.metadata();
    return described;
  }

  std::vector<std::string> items_of(std::string body) {
    script({streaming(std::move(body))});
    return items();
  }

  Result<chat::ChatResponse> whole() {
    return ProviderHandle(settings_).chat(history_, &tools_, context_);
  }

  Sandbox sandbox_;
  std::stop_source stop_;
  Context context_ = sandbox_.context().with_stop(stop_.get_token());
  std::optional<HttpServer> server_;
  ProviderSettings settings_{.provider_id = "xai", .api_key = "sk-12345678", .model = "m"};
  chat::History history_{chat::make_message(chat::MessageRole::User, "Hello")};
  ToolDefinitions tools_{{must(parse_json(R"({"type":"function","function":{"name":"f"}})"))}};
  chat::ReplyMetadata metadata_;
};

TEST_F(OpenAiClient, EveryKindStreamsAndChatsOverOneConnection) {
  struct Case {
    std::string id;
    std::string name;
    std::string version;
    bool has_format_rule = false;
  };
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
  const std::string body =
      events({R"({"choices":[{"delta":{"tool_calls":[{"id":"c","function":{"name":"f"}}]}}]})",
              R"({"choices":[{"delta":{"content":"<agent_tool_calls_json>[{\"name\":\"g\"}]"}}]})",
              "[DONE]"});
  for (const auto& [id, name, version, has_format_rule] : cases) {
    SCOPED_TRACE(id);
    script({streaming(body), sending(200, WHOLE)});
    settings_.provider_id = id;
    settings_.protocol = id == "openai" ? "OpenAI" : "OpenAICompatible";
    settings_.system_prompt = "P";
    EXPECT_EQ(ProviderHandle(settings_).kind().name, name);
    EXPECT_THAT(items(), ElementsAre("[0 c f ]", StartsWith("<agent"), "[1 unknown g {}]"));
    EXPECT_EQ(must(whole()).content, "Whole");
    EXPECT_EQ(server_->connection_count(), 1U);

    auto requests = server_->requests();
    for (ReceivedRequest& request : requests) {
      EXPECT_EQ(request.method + request.target, "POST" + version + "/chat/completions");
      EXPECT_EQ(request.headers["authorization"], "Bearer sk-12345678");
      EXPECT_EQ(request.headers["openai-beta"], "assistants=v2");
      EXPECT_EQ(request.headers["content-type"], "application/json");
      EXPECT_THAT(request.headers["user-agent"], HasSubstr("Zelvane/"));
      EXPECT_THAT(request.body, HasSubstr(has_format_rule ? R"("P\n\n\n\n[STRICT)" : R"("P"})"));
      EXPECT_THAT(request.body, EndsWith(R"({"name":"f"}}],"tool_choice":"auto"})"));
    }
    EXPECT_EQ(requests[0].headers["accept"], "text/event-stream");
    EXPECT_THAT(requests[0].body,
                HasSubstr(R"("stream":true,"stream_options":{"include_usage":true},)"));
    EXPECT_THAT(requests[1].body, HasSubstr(R"("stream":false,"temperature")"));
  }
}

TEST_F(OpenAiClient, GivesTheSameChunksHoweverTheBytesAreCut) {
  const std::string body =
      ": ping\r\n\r\n" +
      events(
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
  for (const std::size_t piece_size : {1, 2, 3, 7, 4096}) {
    script({streaming(body, piece_size)});
    EXPECT_THAT(items(), ElementsAre("", "中😀", "[0 - old ]", "[4 - - {]", "<agent_tool_",
                                     "calls_json>[1]<eos>", "(100 30 20 5)", "(0 0 21 0)",
                                     "[5 unknown unknown {}]"));
    EXPECT_EQ(metadata_, (chat::ReplyMetadata{"r", "m1", std::nullopt, 7}));
  }
}

TEST_F(OpenAiClient, DoesNotWaitForTheBodyAfterItsLastEvent) {
  script({[](Reply& reply) {
    cutting_off(events({HI, "[DONE]"}))(reply);
    reply.stall();
  }});
  EXPECT_THAT(items(), ElementsAre("Hi"));
}

TEST_F(OpenAiClient, AReasonersTextIsNeverACall) {
  settings_.provider_id = "deepseek";
  settings_.model = "deepseek-r1";
  EXPECT_THAT(items_of(events(
                  {R"({"choices":[{"delta":{"content":"<agent_tool_calls_json>[1]"}}]})", STOP})),
              ElementsAre(StartsWith("<agent"), "<stop>"));
}

TEST_F(OpenAiClient, TellsBadEventsApart) {
  EXPECT_THAT(
      items_of(events({R"({"other":1})", "{garbage", HI,
                       R"({"choices":[{"finish_reason":"context_length_exceeded"}]})",
                       R"({"choices":[],"error":{"type":"t","message":"m","param":"p","code":5}})",
                       HI})),
      ElementsAre(AllOf(StartsWith("skip: OpenAI stream error"), HasSubstr("field `choices`")),
                  StartsWith("failed: OpenAI stream error: failed to deserialize"), "Hi",
                  StartsWith("limit: OpenAI stream error: unknown variant "
                             "`context_length_exceeded`, expected one of `stop`, `length`"),
                  StartsWith("failed: OpenAI stream error: t: m (param: p) (code: 5) (")));
}

TEST_F(OpenAiClient, AReplyIsCompleteOnlyWithItsFinishReason) {
  const auto ended = StartsWith("failed: OpenAI stream error: Stream ended");
  EXPECT_THAT(items_of(events({HI})), ElementsAre("Hi", ended));
  EXPECT_THAT(items_of(""), ElementsAre(ended));
  EXPECT_THAT(items_of("<html>Log in</html>"), ElementsAre(AllOf(ended, HasSubstr("Log in"))));
  script({cutting_off(events({HI}) + "data: {")});
  EXPECT_THAT(items(), ElementsAre("Hi", AllOf(ended, HasSubstr("connection"))));
  script({cutting_off(events({HI, STOP}))});
  EXPECT_THAT(items(), ElementsAre("Hi", "<stop>"));
}

TEST_F(OpenAiClient, AFailedRequestIsTheFirstItemOrTheError) {
  const auto expect_failure = [&](const std::string& text) {
    EXPECT_THAT(items(), ElementsAre(AllOf(StartsWith("failed: OpenRouter stream error: "),
                                           HasSubstr(text), Not(HasSubstr("12345678")))));
    EXPECT_THAT(error_of(whole()).describe(), AllOf(HasSubstr(text), Not(HasSubstr("12345678"))));
  };
  settings_.provider_id = "openrouter";
  script({sending(401, R"({"error":{"type":"auth","message":"Bad sk-12345678","code":null}})")});
  expect_failure("status code 401 Unauthorized: auth: Bad ***");
  script({sending(400, R"({"error":"unknown variant `x`, expected one of"})")});
  expect_failure("status code 400 Bad Request: unknown variant");
  script({sending(502, "<html>\xff</html>\n")});
  expect_failure("status code 502 Bad Gateway: <html>\uFFFD</html>");
  script({sending(429, R"({"error":{"type":"insufficient_quota","message":"Pay"}})")});
  expect_failure("status code 429 Too Many Requests: insufficient_quota: Pay");
  EXPECT_EQ(server_->requests().size(), 2U);

  settings_.api_key = "sk-12345678\r\nX-Injected: 1";
  expect_failure("builder error");
  EXPECT_EQ(server_->requests().size(), 2U);

  settings_.api_key.clear();
  settings_.base_url = HttpServer::refusing_url();
  expect_failure("error sending request");
}

TEST_F(OpenAiClient, ReadsAWholeReply) {
  script({sending(200, WHOLE), sending(200, R"({"choices":[]})")});
  EXPECT_EQ(must(whole()), (chat::ChatResponse{.content = "Whole",
                                               .tool_calls = {{0, "c", "f", R"({"a":1})"},
                                                              {1, "unknown", "unknown", "{}"}},
                                               .finish_reason = "length",
                                               .usage = {.input_tokens = 3},
                                               .metadata = {.model = "served"}}));
  EXPECT_EQ(must(whole()), chat::ChatResponse());

  const std::pair<std::string, std::string> failures[] = {
      {"<html>", "failed to deserialize api response: "},
      {"{}", "failed to deserialize api response: missing field `choices`"},
      {R"({"error":{"message":"Overloaded"}})", "Overloaded"},
  };
  for (const auto& [body, text] : failures) {
    script({sending(200, body)});
    EXPECT_THAT(error_of(whole()).message(), StartsWith(text));
  }
}

TEST_F(OpenAiClient, BacksOffFromARateLimitForAQuarterOfAnHour) {
  const auto limited = sending(429, R"({"error":{"type":"rate","message":"Slow down"}})");
  script({limited, limited, sending(200, WHOLE), limited});
  EXPECT_EQ(must(whole()).content, "Whole");
  EXPECT_LT(sandbox_.clock().skipped(), 2s);

  const Duration before = sandbox_.clock().skipped();
  EXPECT_THAT(error_of(whole()).message(), EndsWith("rate: Slow down"));
  EXPECT_GT(sandbox_.clock().skipped() - before, 12min);
  EXPECT_LE(sandbox_.clock().skipped() - before, 15min);
  EXPECT_LT(server_->requests().size(), 50U);
}

TEST_F(OpenAiClient, CancellingEndsTheBackOff) {
  struct CancellingClock final : Clock {
    void sleep_until(Instant wake, const std::stop_token& token) override {
      stop.request_stop();
      Clock::sleep_until(wake + 1h, token);
    }
    std::stop_source stop;
  } clock;
  context_ = Context(std::make_shared<Environment>(Environment::Variables()), clock)
                 .with_stop(clock.stop.get_token());
  script({sending(429, R"({"error":{"message":"Slow down"}})")});
  EXPECT_TRUE(error_of(whole()).is(ErrorKind::Cancelled));
  EXPECT_EQ(server_->requests().size(), 1U);
}

TEST_F(OpenAiClient, CancellingEndsTheWaitForAReply) {
  script({[&](Reply& reply) {
    stop_.request_stop();
    reply.stall();
  }});
  EXPECT_TRUE(error_of(ProviderHandle(settings_).stream_chat(history_, nullptr, context_))
                  .is(ErrorKind::Cancelled));
}

TEST_F(OpenAiClient, CancellingEndsASilentStreamAndHangsUp) {
  std::binary_semaphore hung_up(0);
  script({[&](Reply& reply) {
    cutting_off(events({HI}))(reply);
    reply.stall();
    hung_up.release();
  }});
  ChatChunkStream stream = open();
  EXPECT_EQ(describe(*stream.next(context_)), "Hi");
  const std::jthread canceller([&] { stop_.request_stop(); });
  EXPECT_TRUE(stream.next(context_)->error().error.is(ErrorKind::Cancelled));
  EXPECT_FALSE(stream.next(context_));
  hung_up.acquire();
  server_.reset();
}

TEST_F(OpenAiClient, TheCodingPlanForgivesAnEarlyClose) {
  settings_.provider_id = CODING_PLAN;
  EXPECT_THAT(items_of(events({"{}", HI})), ElementsAre("Hi"));
  EXPECT_THAT(items_of(events({R"({"error":"Quota"})"})), ElementsAre(HasSubstr("error: Quota")));
  EXPECT_EQ(server_->requests().size(), 1U);
}

TEST_F(OpenAiClient, TheCodingPlanFetchesAnEmptyStreamWhole) {
  settings_.provider_id = CODING_PLAN;
  script({streaming(events({"{}"})), sending(200, WHOLE), streaming(""), sending(500, "Down")});
  EXPECT_THAT(items(), ElementsAre("Whole", R"([0 c f {"a":1}][1 unknown unknown {}])", "<length>",
                                   "(3 0 0 0)"));
  EXPECT_THAT(server_->requests()[1].body, HasSubstr(R"("stream":false)"));
  EXPECT_THAT(items(), ElementsAre("failed: OpenAI stream ended before any valid choices for model "
                                   "'m', and non-stream fallback failed: status code 500 Internal "
                                   "Server Error: Down"));
}

}  // namespace
}  // namespace zelvane::providers
