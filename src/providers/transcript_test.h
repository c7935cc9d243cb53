/*
 * Lets a test script the server's answer, make a request and compare the outcome as text. The test
 * sets the script, and the server's handler takes a copy of it for each request, with `mutex_`
 * between the two. The overloads of `transcribe` build on one another: whole replies and streams
 * both end up in the one for chunks, so they read alike. Settings, history and tools are read when
 * a request is made, so a test changes them before that.
 */
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "providers/provider_handle.h"
#include "testing/expect.h"
#include "testing/http_server.h"
#include "testing/sandbox.h"

// For tests of a protocol: runs a handle against a loopback server and tells the reply in short
// lines, one for each chunk or error.
namespace zelvane::providers {

using Transcript = std::vector<std::string>;

// The order of the parts is fixed here and says nothing about their order in the response. What is
// absent is left out: a chunk with only the content "Hi" gives `text(Hi)`.
inline std::string transcribe(const chat::ChatChunk& chunk) {
  std::vector<std::string> parts;
  if (const auto& usage = chunk.usage) {
    parts.push_back(fmt::format("usage(in {} cached {} written {} out {} thought {})",
                                usage->input_tokens, usage->input_cached_tokens,
                                usage->cache_creation_input_tokens, usage->output_tokens,
                                usage->output_thinking_tokens));
  }
  if (chunk.reasoning_content) parts.push_back("thought(" + *chunk.reasoning_content + ")");
  if (chunk.content) parts.push_back("text(" + *chunk.content + ")");
  // A missing id or name shows as "-", which sets it apart from an empty one. A later piece of
  // call 0 that carries nothing but the arguments `{"a"` reads `call(0 - - {"a")`.
  for (const chat::ToolCallPiece& call : chunk.tool_calls) {
    parts.push_back(fmt::format(
        "call({} {} {} {}{})", call.index, call.id.value_or("-"), call.name.value_or("-"),
        call.arguments, call.thought_signature ? " signed " + *call.thought_signature : ""));
  }
  if (chunk.finish_reason) parts.push_back("finish(" + chunk.finish_reason->words + ")");
  return join(parts, " ");
}

inline std::string transcribe(const StreamError& problem) {
  const std::string text = problem.error.describe();
  // Tested before the context limit, so this kind reads as skipped whatever its error is.
  if (problem.kind == StreamErrorKind::MissingChoices) return "skipped: " + text;
  return (problem.error.is(ErrorKind::ContextLimit) ? "context limit: " : "error: ") + text;
}

inline std::string transcribe(const Result<chat::ChatResponse>& reply) {
  if (!reply) return "refused: " + reply.error().describe();
  return transcribe(chat::ChatChunk{reply->usage, non_blank(reply->reasoning_content),
                                    reply->content, reply->tool_calls, reply->finish_reason});
}

inline Transcript transcribe(Result<ChatChunkStream> stream, const Context& context) {
  if (!stream) return {"refused: " + stream.error().describe()};
  Transcript lines;
  // Only an empty item ends the loop. An error becomes a line like any other and reading goes on,
  // so the transcript also shows what the stream yields after it.
  while (const auto item = stream->next(context)) {
    if (*item) {
      lines.push_back(transcribe(**item));
    } else {
      lines.push_back(transcribe(item->error()));
    }
  }
  return lines;
}

// The blank line after the last event is needed too, as a server-sent event is complete only once
// a blank line follows it.
inline std::string as_events(const std::vector<std::string>& events) {
  return "data: " + join(events, "\r\n\r\ndata: ") + "\r\n\r\n";
}

inline Json json_of(std::string_view text) { return testing::must(parse_json(text)); }

class ProtocolTest : public ::testing::Test {
 protected:
  // `server.url()` can be used here because `server` is declared before `settings`, and members
  // are initialised in the order of their declaration.
  explicit ProtocolTest(std::string provider_id)
      : settings{.provider_id = std::move(provider_id),
                 .base_url = server.url(),
                 .api_key = "key-of-the-test",
                 .model = "m1",
                 .temperature = 0.7,
                 .output_max_tokens = 8192} {}

  using Script = std::function<void(testing::Reply&)>;

  static Script sending(int status, std::string body) {
    return [=](testing::Reply& reply) { reply.send(status, body); };
  }
  static Script streaming(std::string body, std::size_t piece_size = 1 << 20) {
    return [=](testing::Reply& reply) { reply.stream(body, piece_size); };
  }

  void script(Script next) {
    const std::lock_guard lock(mutex_);
    script_ = std::move(next);
  }
  // Each step answers one request, and the last all further ones.
  void script_in_turn(std::vector<Script> steps) {
    // Each request runs a copy of the script, so the count is shared by pointer; held by value, it
    // would start afresh in each copy. With two steps, requests one to four take steps 0, 1, 1 and
    // 1. `steps` must not be empty, or there is no last one to fall back on.
    script([steps, count = std::make_shared<std::atomic<std::size_t>>()](testing::Reply& reply) {
      steps[std::min((*count)++, steps.size() - 1)](reply);
    });
  }
  void answer(int status, std::string body) { script(sending(status, std::move(body))); }
  void answer_stream(std::string body, std::size_t piece_size = 1 << 20) {
    script(streaming(std::move(body), piece_size));
  }
  // Drops the connection after `body`.
  void break_off(std::string body) {
    script([=](testing::Reply& reply) {
      reply.begin();
      reply.write(body);
    });
  }

  void set_history(std::string_view json) {
    history = testing::must(chat::parse_messages_json(json));
  }
  void set_tools(std::string_view json) { tools.emplace(json_of(json).get<std::vector<Json>>()); }
  // Null until `set_tools` is called, which differs from a list of no tools.
  const ToolDefinitions* offered() const { return tools ? &*tools : nullptr; }

  Result<ChatChunkStream> open_stream() {
    // The handle is a temporary that ends with this statement, so the returned stream is read
    // after its handle has gone.
    return ProviderHandle(settings).stream_chat(history, offered(), settings.output_max_tokens,
                                                nullptr, context);
  }
  Result<chat::ChatResponse> fetch_whole() {
    return ProviderHandle(settings).chat(history, offered(), context);
  }
  Transcript streamed() { return transcribe(open_stream(), context); }
  std::string whole() { return transcribe(fetch_whole()); }

  // Needs at least one request to have reached the server.
  testing::ReceivedRequest last_request() const { return server.requests().back(); }
  // The body that the present settings, history and tools give.
  Json sent_body() {
    // Only the request matters, so the reply is dropped, even if it is an error. This makes a
    // request of its own and so uses up a step of `script_in_turn`.
    whole();
    return json_of(last_request().body);
  }

 private:
  // Copies the script under the lock and lets the handler run it outside, so a long reply does not
  // hold up a test that sets the next one.
  Script current_script() {
    const std::lock_guard lock(mutex_);
    return script_;
  }

  std::mutex mutex_;
  Script script_ = sending(200, "{}");  // Guarded by mutex_.

 protected:
  testing::Sandbox sandbox;
  Context context = sandbox.context();
  // The handler uses `mutex_` and `script_`, which are declared earlier and so are destroyed after
  // the server.
  testing::HttpServer server{[this](const auto&, auto& reply) { current_script()(reply); }};
  ProviderSettings settings;
  chat::History history{chat::make_message(chat::MessageRole::User, "hi")};
  std::optional<ToolDefinitions> tools;
};

}  // namespace zelvane::providers
