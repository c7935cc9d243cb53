#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "chat/chunk.h"
#include "chat/message.h"
#include "net/http.h"
#include "providers/chunk_stream.h"
#include "providers/packet_log.h"
#include "providers/tool_definitions.h"

// What a wire protocol supplies: a ProviderClient that sends requests, and a StreamMapper that
// turns the events of one reply into chunks. Reading the body, cutting it into events, giving up
// with the Context and logging what the caller sees are done for it.
namespace zelvane::providers {

// Takes what a StreamMapper makes of a reply. Not thread-safe.
class ChunkSink {
 public:
  explicit ChunkSink(PacketLog log) : log_(std::move(log)) {}

  void push(chat::ChatChunk chunk);
  // Hands out an error item. The stream goes on unless `end` is called too.
  void push_error(Error error, StreamErrorKind kind = StreamErrorKind::Failed);
  // Ends the stream after the items pushed so far. The mapper is not called again.
  void end() { ended_ = true; }

  // An index that no call of this reply has had yet, for protocols that do not number their calls.
  std::uint64_t take_call_index();
  chat::ReplyMetadata& metadata() { return metadata_; }
  const PacketLog& log() const { return log_; }

  // For the stream: the oldest item not yet taken.
  std::optional<StreamItem> take();
  bool ended() const { return ended_; }

 private:
  PacketLog log_;
  std::deque<StreamItem> items_;
  std::uint64_t next_call_index_ = 0;
  chat::ReplyMetadata metadata_;
  bool ended_ = false;
};

// The state of one streamed reply. Unless it ends the stream itself, exactly one of `on_close` and
// `on_failure` is its last call.
class StreamMapper {
 public:
  virtual ~StreamMapper() = default;

  // `data` is valid UTF-8 and not blank. A line has no name.
  virtual void on_event(std::string_view name, std::string_view data, ChunkSink& sink) = 0;
  // The body has ended in good order. If it held no event (or, in lines, no JSON object), then
  // `stray_text` tells what came instead (a web page, say), as `describe_stray_reply` does;
  // otherwise it is empty.
  virtual void on_close(std::string_view stray_text, ChunkSink& sink, const Context& context) = 0;
  // The exchange failed, for another reason than the Context.
  virtual void on_failure(const Error& error, ChunkSink& sink) = 0;
};

enum class Framing { ServerSentEvents, Lines };

struct OpenedStream {
  // A failure here reaches the caller through `on_failure`, as the stream's first item.
  Result<net::HttpResponse> response;
  Framing framing;
  std::unique_ptr<StreamMapper> mapper;
};

enum class Delivery { Whole, Streamed };

// One call of a client. It is borrowed only until the call returns.
struct ChatRequest {
  chat::HistoryView messages;
  const ToolDefinitions* tools;  // May be null.
  std::uint64_t output_tokens;   // The most that the reply may hold.
  const PacketLog& log;
  // The user's prompt of the running turn, after which calls take back the reasoning that came
  // with them; null, or a message that is not among them, where none does.
  const chat::SharedMessage* reasoning_since = nullptr;

  bool has_tools() const { return tools != nullptr && !tools->empty(); }
  // What a call renamed for a protocol must not be called, lest it pass for one of these.
  std::span<const std::string> tool_names() const {
    return tools ? std::span(tools->names()) : std::span<const std::string>();
  }
};

// The client of one provider and model. Immutable, so any number of threads may call it.
class ProviderClient {
 public:
  virtual ~ProviderClient() = default;

  virtual Result<OpenedStream> open_stream(const ChatRequest& request,
                                           const Context& context) const = 0;
  virtual Result<chat::ChatResponse> chat(const ChatRequest& request,
                                          const Context& context) const = 0;
  // The ids of the models that the service lists for this key.
  virtual Result<std::vector<std::string>> list_models(const Context& context) const = 0;
};

}  // namespace zelvane::providers
