/*
 * Turns Ollama's replies into the engine's chat types, either whole or line by line from a stream,
 * with the same helpers for usage, calls and the output limit. The stream mapper pushes what each
 * line holds and notes whether a line said `done`. The finish reason waits for `on_close`, which
 * uses those notes to choose between a normal end and an error. Failures found in a line or at the
 * close go through `on_failure`, which also ends the stream.
 */
#include "providers/ollama/reply.h"

#include "base/json_view.h"
#include "chat/text_tool_calls.h"
#include "providers/exchange.h"

namespace zelvane::providers::ollama {
namespace {

// A count that cannot be read as an unsigned number becomes 0.
chat::TokenUsage read_usage(JsonView reply) {
  return {.input_tokens = reply["prompt_eval_count"].uint64().value_or(0),
          .output_tokens = reply["eval_count"].uint64().value_or(0)};
}

chat::ToolCallPiece read_tool_call(JsonView function, std::uint64_t index) {
  // The protocol has no ids of calls; the loop gives them, and drops a call without a name.
  return {index, std::nullopt, std::string(function["name"].text()),
          chat::arguments_text(function["arguments"])};
}

bool hit_output_limit(JsonView reply) { return reply["done_reason"].text() == "length"; }

class OllamaStreamMapper final : public StreamMapper {
 public:
  void on_event(std::string_view, std::string_view data, ChunkSink& sink) override {
    const auto line = document_.parse(data);
    if (!line) {
      if (first_unreadable_line_.empty()) first_unreadable_line_ = data;
      return;
    }
    sink.log().raw_event(data);
    // Checked first, so usage or text in the same line as an error is not passed on.
    if (const JsonView error = (*line)["error"]; error.has_value()) {
      return on_failure(Error("Ollama stream error: " + text_or_json(error)), sink);
    }
    push_usage(*line, sink);
    push_message((*line)["message"], sink);
    // Runs after the message is pushed, since the last line may carry text or calls of its own.
    if ((*line)["done"].boolean() == true) {
      done_ = true;
      cut_at_limit_ = hit_output_limit(*line);
    }
  }

  void on_close(std::string_view stray_text, ChunkSink& sink, const Context&) override {
    // An unreadable line is passed over, unless it may have been all there was to the answer.
    if (!stray_text.empty()) return on_failure(incomplete_stream_error("Ollama", stray_text), sink);
    // "garbage" followed by `{"done":true}` fails here, while "garbage", some text and then `done`
    // is a complete reply.
    if (!done_ || (!answered_ && !first_unreadable_line_.empty())) {
      return on_failure(incomplete_stream_error("Ollama", "", first_unreadable_line_), sink);
    }
    // Indexes start at 0, so the next free one tells whether any was taken: after two calls it is
    // 2. Using one up does no harm, as no call follows.
    const bool has_calls = sink.take_call_index() > 0;
    sink.push({.content = "",
               .finish_reason =
                   chat::openai_finish_reason(cut_at_limit_ && !has_calls ? "length" : "stop")});
  }

  void on_failure(const Error& error, ChunkSink& sink) override {
    sink.push_error(error);
    sink.end();
  }

 private:
  void push_usage(JsonView line, ChunkSink& sink) {
    // A line with `eval_count` alone pushes no usage.
    if (!line["prompt_eval_count"].uint64()) return;
    const chat::TokenUsage usage = read_usage(line);
    // Pushes only a changed usage: 30/0, 30/0, 30/7 gives two chunks. The empty optional differs
    // from every usage, so the first is pushed even if it is all zeros.
    if (std::exchange(last_usage_, usage) != usage) sink.push({.usage = usage});
  }

  void push_message(JsonView message, ChunkSink& sink) {
    std::vector<chat::ToolCallPiece> calls;
    for (const JsonView element : message["tool_calls"].elements()) {
      const JsonView function = element["function"];
      // An index is taken only for an element with a function, so skipped elements leave no gap in
      // the numbering.
      if (function.exists()) calls.push_back(read_tool_call(function, sink.take_call_index()));
    }
    const std::string_view content = message["content"].text();
    // Has to come before the calls are moved out below.
    answered_ |= !calls.empty() || !content.empty();
    if (!calls.empty()) sink.push({.tool_calls = std::move(calls)});
    if (!content.empty()) sink.push({.content = std::string(content)});
  }

  JsonDocument document_;
  std::optional<chat::TokenUsage> last_usage_;
  std::string first_unreadable_line_;  // Explains a body that turns out to be no reply.
  bool answered_ = false;
  bool done_ = false;
  bool cut_at_limit_ = false;
};

}  // namespace

Result<chat::ChatResponse> ollama_reply_to_chat_response(JsonView reply) {
  if (const JsonView error = reply["error"]; error.has_value()) {
    return fail("Ollama error: {}", text_or_json(error));
  }
  const JsonView message = reply["message"];
  if (!message.is_object()) return fail(reply_without_answer(reply));
  chat::ChatResponse response{
      .content = std::string(message["content"].text()),
      .finish_reason = chat::openai_finish_reason(hit_output_limit(reply) ? "length" : "stop"),
      .usage = read_usage(reply)};
  for (const JsonView element : message["tool_calls"].elements()) {
    // The size before the push is the index, so calls count 0, 1, 2. An element without a function
    // is kept here as a nameless call, unlike in a stream.
    response.tool_calls.push_back(read_tool_call(element["function"], response.tool_calls.size()));
    // Replaces `length` as well: a reply with calls asks for them to be run even if it was cut.
    response.finish_reason = chat::openai_finish_reason("tool_calls");
  }
  return response;
}

std::unique_ptr<StreamMapper> make_stream_mapper() {
  return std::make_unique<OllamaStreamMapper>();
}

}  // namespace zelvane::providers::ollama
