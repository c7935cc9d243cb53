/*
 * Pins how an id and a protocol choose a client, how the cache finds the entry for a handle, how
 * tool results become text, and what is masked in the packet log. The log tests run a real
 * `ProviderHandle` against a local HTTP server that answers with a fixed body. That traffic
 * happens in a child process, which leaves its records in the sandbox; the parent then reads the
 * file and compares the records in order.
 */
#include "providers/provider_handle.h"

#include <cmath>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/paths.h"
#include "providers/handle_cache.h"
#include "providers/redaction.h"
#include "providers/tool_result_text.h"
#include "testing/expect.h"
#include "testing/http_server.h"
#include "testing/sandbox.h"

namespace zelvane::providers {
namespace {

using namespace zelvane::testing;

// Outer spaces, case and repeated `-env` endings do not count in an id, and a protocol that is not
// known leaves the choice to the id. A known protocol can overrule the id, as `gemini` with
// `OpenAICompatible` shows, but some ids keep their own name under it: `minimax-global` stays
// `minimax_global`. What matches nothing ends as `openai_compatible`.
TEST(ClientKind, FollowsFromTheIdAndTheProtocol) {
  const std::array<std::string_view, 3> cases[] = {
      {" anthropic-env-env ", "", "claude"},
      {"CLAUDE", "nonsense", "claude"},
      {"moonshot-cn", "Anthropic", "claude"},
      {"moonshot-ai-plan", " anthropic ", "moonshot_ai_plan"},
      {"moonshot-cn-plan", "OpenAICompatible", "openai_compatible"},
      {"minimax-global", "OpenAICompatible", "minimax_global"},
      {"gemini", "", "gemini"},
      {"gemini", "OpenAICompatible", "openai_compatible"},
      {"mine", "_gemini-", "gemini"},
      {"Ollama", "", "ollama"},
      {"openai-env", "", "openai"},
      {"xai", "OpenAI", "openai"},
      {"openai", "Codex", "openai_compatible"},
      {"mine", "OpenAI-Compatible", "openai_compatible"},
      {"vllm", "Vllm", "openai_compatible"},
      {"kimi-global", "", "moonshot_ai"},
      {"zhipuai", "", "bigmodel_cn"},
      {"z_ai", "", "openai_compatible"},
      {"-env", "", "openai_compatible"},
  };
  for (const auto& [id, protocol, name] : cases) {
    EXPECT_EQ(choose_client_kind(id, protocol).name, name) << id << " with " << protocol;
  }
}

config::RuntimeProviderConfig entry(std::string provider, std::string model, std::string key) {
  config::RuntimeProviderConfig made;
  made.provider_id = std::move(provider);
  made.model_name = std::move(model);
  made.api_key = std::move(key);
  return made;
}

TEST(HandleCache, PicksTheEntryAndKeepsAHandleForItsPrompt) {
  // The two `z-ai` entries differ in their keys, so the key of a handle tells which entry it was
  // built from.
  const std::vector entries{entry("z-ai", "one", "first"), entry("z-ai", "two", "second"),
                            entry("twice", "m", ""), entry("twice", "m", "")};
  ProviderHandleCache cache;
  const auto get = [&](std::string provider, std::string model, std::string prompt) {
    return provider_handle_cache_get(cache, provider, model, entries, prompt);
  };

  const ProviderHandlePtr handle = must(get("z-ai", "two", "P"));
  EXPECT_EQ(handle->settings().api_key, "second");
  // Compares pointers: the same provider, model and prompt must give the very same handle, not an
  // equal one.
  EXPECT_EQ(must(get("z-ai", "two", "P")), handle);
  EXPECT_EQ(must(get("z-ai", "two", "Q"))->settings().system_prompt, "Q");

  // A model that is not listed borrows the first entry of its provider, hence the key `first`, but
  // keeps the name that was asked for.
  const ProviderHandlePtr unlisted = must(get("z-ai", "three", "P"));
  EXPECT_EQ(unlisted->settings().api_key, "first");
  EXPECT_EQ(unlisted->settings().model, "three");

  // Two entries for one pair are refused even when they are equal. Ids are compared with their
  // case, so `Z-AI` does not find `z-ai`.
  EXPECT_EQ(error_of(get("twice", "m", "")).message(), "Duplicate provider config for twice:m");
  EXPECT_EQ(error_of(get("Z-AI", "one", "")).message(), "Provider/model not configured: Z-AI:one");
}

// A negative temperature becomes 0, a `top_p` of 0 becomes 1 and an infinite penalty becomes 0.
// The presence penalty of -1.5 stays, as a penalty may be negative. The output limit, which the
// entry leaves unset, comes out as 65536.
TEST(HandleCache, ReplacesNumbersThatNoProviderTakes) {
  std::vector entries{entry("p", "m", "")};
  entries[0].temperature = -0.5;
  entries[0].top_p = 0;
  entries[0].frequency_penalty = INFINITY;
  entries[0].presence_penalty = -1.5;
  ProviderHandleCache cache;
  const ProviderSettings settings =
      must(provider_handle_cache_get(cache, "p", "m", entries, {}))->settings();
  EXPECT_EQ(std::tuple(settings.temperature, settings.top_p, settings.frequency_penalty,
                       settings.presence_penalty, settings.output_max_tokens),
            std::tuple(0, 1, 0, -1.5, 65536U));
}

// Sizes count UTF-8 bytes, so two Chinese characters make 6B, and they are left out when the
// result has neither stream. Only a JSON `true` is a success; the string "true" gives `fail`. The
// text of stderr is shown for the failed result but only counted for the good one. For a skill the
// instruction stands in for stdout and is what gets measured: 2B for `Do`, not 5B for `about`.
TEST(ToolResultText, CondensesAResult) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"tool_name":"view","key_path":"a","success":true,"response_summary":" Read ",
           "stdout":"中文","stderr":"x"})",
       "view a ok (stdout=6B stderr=1B)\nRead\n\nstdout:\n中文"},
      {R"({"tool_name":"edit","success":"true","stdout":"","stderr":"gone"})",
       "edit fail (stdout=0B stderr=4B)\n\nstderr:\ngone"},
      {R"({"success":true,"response_summary":" "})", "unknown ok"},
      {R"({"kind":"Skill","stdout":"about","data":{"instruction":"Do"}})",
       "unknown fail (stdout=2B stderr=0B)\n\nstdout:\nDo"},
  };
  JsonDocument document;
  for (const auto& [result, text] : cases) {
    EXPECT_EQ(tool_result_text(must(document.parse(result))), text);
  }
  // With `ResultAsJson`, a result that has no output is added whole as compact JSON, its keys
  // sorted.
  EXPECT_EQ(tool_result_text(must(document.parse(R"({"success":true, "data":1})")),
                             WithoutOutput::ResultAsJson),
            "unknown ok\n\n"
            R"({"data":1,"success":true})");
}

TEST(ToolResultText, IsCutBetweenCharacters) {
  // One more byte makes 32,000, which still fits. The Chinese character takes three bytes and
  // would make 32,002, so it is dropped whole and the marker follows the 31,999 bytes before it.
  const std::string almost(31'999, 'a');
  EXPECT_EQ(cap_tool_text(almost + "b"), almost + "b");
  EXPECT_EQ(cap_tool_text(almost + "中"), almost + "…(truncated)");
}

TEST(Redaction, MasksKeysQueriesAndTheSecret) {
  // A member with a secret name loses its value whatever its type, be it an object or null. In a
  // query the empty part between two ampersands survives, a value runs to the next ampersand even
  // across spaces, and a bare `token` gains a mask. Arguments that are JSON inside a string are
  // scrubbed as plain text.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"X-Api-Key":{"a":1},"api-key":"kept","list":[{"max_tokens":null}]})",
       R"({"X-Api-Key":"***","api-key":"kept","list":[{"max_tokens":"***"}]})"},
      {R"(["u?a=1&&Token=b c&d","what?token","u?a=1?token=2","why?"])",
       R"(["u?a=1&&Token=***&d","what?token=***","REDACTED","why?"])"},
      {R"({"arguments":"{\"command\":\"GH_TOKEN=ghp_0123456789abcdefghij0123 gh\"}"})",
       R"({"arguments":"{\"command\":\"GH_TOKEN=REDACTED gh\"}"})"},
      {R"("bad key sk-12345678.")", R"("bad key ***.")"},
  };
  for (const auto& [given, expected] : cases) {
    Json value = must(parse_json(given));
    redact_json(value, "sk-12345678");
    EXPECT_EQ(dump_json(value), expected);
  }
}

void stream_a_reply(const std::string& provider_id, std::string_view body, const Context& context) {
  // Declared before the handle and the stream, so that it is destroyed after both.
  const HttpServer server([&](const ReceivedRequest&, Reply& reply) { reply.stream(body); });
  const ProviderHandle handle({.provider_id = provider_id,
                               .base_url = server.url(),
                               .api_key = "sk-12345678",
                               .temperature = 0.7});
  const chat::History history{chat::make_message(chat::MessageRole::User, "Hello")};
  auto stream = must(handle.stream_chat(history, nullptr, 8192, nullptr, context));
  while (stream.next(context)) {
  }
}

// Reduces each record to its direction and payload, so that a test can compare a whole call as a
// list of strings. A line that is not JSON fails the test.
std::vector<std::string> read_records(std::string_view text) {
  std::vector<std::string> records;
  for (const std::string_view line : split_lines(text)) {
    const Json record = must(parse_json(line));
    EXPECT_EQ(record["operation"], "stream_chat");
    records.push_back(record["direction"].get<std::string>() + " " + dump_json(record["payload"]));
  }
  return records;
}

// A process's log can be set up only once, so that happens in a child.
TEST(PacketLogDeathTest, RecordsAStreamOnlyAtDebugLevel) {
  Sandbox sandbox;
  const Context context = sandbox.context();
  const fs::path directory = must(config::ensure_log_dir(context.environment()));
  const fs::path file = directory / "zelvane-packet-xai.jsonl";
  const auto stream_at = [&](log::Level level) {
    must(log::install(directory, level));
    stream_a_reply("xai",
                   "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"
                   "data: {\"error\":\"sk-12345678 is revoked\"}\n\n",
                   context);
    // Ends the child without running destructors, so the sandbox is destroyed by the parent alone.
    std::_Exit(0);
  };
  // The quiet level must go first: after the debug run the file exists, and its absence would
  // prove nothing.
  EXPECT_EXIT(stream_at(log::Level::Info), ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EXIT(stream_at(log::Level::Debug), ::testing::ExitedWithCode(0), "");

  const std::string error =
      R"json(error {"message":"OpenAI stream error: *** is revoked (ProviderError)"})json";
  // The temperature given as 0.7 appears as the nearest 32-bit float written out as a double. The
  // failing event leaves its raw record and then two equal errors, with the key masked in all
  // three.
  EXPECT_THAT(
      read_records(sandbox.read(file)),
      ElementsAre(R"(request {"messages":[{"content":"Hello","role":"user"}],"tools":null})",
                  AllOf(StartsWith("raw_request"), HasSubstr(R"("temperature":0.699999988079071)")),
                  R"(raw_event {"choices":[{"delta":{"content":"Hi"}}]})",
                  R"(event {"choices":[{"delta":{"content":"Hi"}}]})",
                  R"(raw_event {"error":"*** is revoked"})", error, error));
  // The log holds conversations, so only its owner may read or write it.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(PacketLogDeathTest, RecordsTheOtherProtocolsInTheirOwnWords) {
  Sandbox sandbox;
  const Context context = sandbox.context();
  const fs::path directory = must(config::ensure_log_dir(context.environment()));
  // One child can serve all three replies, since each provider writes to a file of its own.
  const auto stream_all = [&] {
    must(log::install(directory, log::Level::Debug));
    stream_a_reply("claude", "event: ping\ndata: no JSON\n\ndata: {\"type\":\"new\"}\n\n", context);
    stream_a_reply("gemini", "data: {\"error\":1}\n\n", context);
    stream_a_reply("ollama", "no JSON\n{\"done\":true}\n", context);
    std::_Exit(0);
  };
  EXPECT_EXIT(stream_all(), ::testing::ExitedWithCode(0), "");

  const auto records = [&](std::string_view name) {
    return read_records(sandbox.read(directory / fmt::format("zelvane-packet-{}.jsonl", name)));
  };
  const auto request = StartsWith("request");
  const auto error = StartsWith("error");
  // Data that is not JSON is recorded as a string beside the event's name. An event sent without a
  // name is called `message`, the default of server-sent events.
  EXPECT_THAT(
      records("claude"),
      ElementsAre(request, AllOf(StartsWith("raw_request"), Not(HasSubstr("stream"))),
                  R"(raw_event {"data":"no JSON","event":"ping"})", R"(raw_event {"type":"ping"})",
                  R"(raw_event {"data":{"type":"new"},"event":"message"})", error));
  EXPECT_THAT(records("gemini"),
              ElementsAre(request,
                          R"(raw_request {"contents":[{"parts":[{"text":"Hello"}],"role":"user"}],)"
                          R"("system_instruction":null,"tools":null})",
                          R"(raw_event {"error":1})", error, error));
  // The line that is not JSON leaves no raw record; only the object after it does.
  EXPECT_THAT(records("ollama"), ElementsAre(request, HasSubstr(R"("stream":true)"),
                                             R"(raw_event {"done":true})", error));
}

}  // namespace
}  // namespace zelvane::providers
