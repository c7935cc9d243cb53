#include "providers/chunk_stream.h"

#include <variant>

#include "base/json_view.h"
#include "base/surrogates.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/sse.h"
#include "providers/exchange.h"
#include "providers/protocol.h"

namespace zelvane::providers {
namespace {

// Gives each line of a body as an event without a name, with the interface of an SseDecoder.
class LineDecoder {
 public:
  void feed(std::string_view bytes) {
    scanned_ -= consumed_;
    buffer_.erase(0, std::exchange(consumed_, 0)).append(bytes);
  }

  void finish() { buffer_ += '\n'; }

  std::optional<net::SseEvent> next() {
    const std::size_t end = buffer_.find('\n', scanned_);
    if (end == std::string::npos) {
      scanned_ = buffer_.size();
      return std::nullopt;
    }
    const std::string line = repair_utf8(buffer_.substr(consumed_, end - consumed_));
    consumed_ = scanned_ = end + 1;
    return net::SseEvent{.data = std::string(trim(line))};
  }

  std::size_t pending_bytes() const { return buffer_.size() - consumed_; }

 private:
  std::string buffer_;
  std::size_t consumed_ = 0;
  std::size_t scanned_ = 0;  // No line ends between `consumed_` and here.
};

bool is_broken_object(std::string_view data) {
  return data.starts_with('{') && !JsonDocument().parse(data);
}

}  // namespace

class ChatChunkStream::Driver {
 public:
  Driver(OpenedStream opened, PacketLog log)
      : mapper_(std::move(opened.mapper)), sink_(std::move(log)) {
    if (opened.framing == Framing::Lines) decoder_.emplace<LineDecoder>();
    if (opened.response) {
      response_.emplace(std::move(*opened.response));
      lines_ = opened.framing == Framing::Lines;
      status_ = response_->status();
      content_type_ = response_->printable_header("content-type").value_or("");
    } else {
      end_with_failure(opened.response.error());
    }
  }

  std::optional<StreamItem> next(const Context& context) {
    for (;;) {
      if (auto item = sink_.take()) {
        record(*item);
        return item;
      }
      if (sink_.ended()) return std::nullopt;
      if (auto wanted = context.check(); !wanted) return abandon(std::move(wanted.error()));
      std::visit([&](auto& decoder) { advance(decoder, context); }, decoder_);
    }
  }

  const chat::ReplyMetadata& metadata() { return sink_.metadata(); }

 private:
  template <class Decoder>
  void advance(Decoder& decoder, const Context& context) {
    if (auto event = decoder.next()) {
      // Half an event at the end of the body is a cut reply, which `on_close` reports as such.
      if (response_ || !is_broken_object(event->data)) map(std::move(*event));
    } else if (!response_) {
      if (flush_held()) mapper_->on_close(stray_text(), sink_, context);
      sink_.end();
    } else if (decoder.pending_bytes() > net::MAX_MESSAGE_BYTES) {
      end_with_failure(Error("an event of the reply is too large", ErrorKind::TooLarge));
    } else {
      read_into(decoder, context);
    }
  }

  template <class Decoder>
  void read_into(Decoder& decoder, const Context& context) {
    const auto bytes = response_->read(context);
    if (!bytes) {
      // When it was the Context that gave up, `next` says so.
      if (context.check()) end_with_failure(bytes.error());
    } else if (bytes->empty()) {
      decoder.finish();
      response_.reset();
    } else {
      body_cut_ |= body_start_.size() + bytes->size() > MAX_STRAY_BYTES;
      body_start_ += bytes->substr(0, MAX_STRAY_BYTES - body_start_.size());
      decoder.feed(*bytes);
    }
  }

  // What came in place of the reply, when the body held no event.
  std::string stray_text() const {
    if (saw_event_ || is_blank(body_start_)) return "";
    return describe_stray_reply(status_, content_type_, trim(body_start_), body_cut_);
  }

  // Half of a character that a sender cut off at the end of an event waits for the next event,
  // which may begin with the other half; one that stays alone becomes U+FFFD.
  void map(net::SseEvent event) {
    if (is_blank(event.data)) return;
    if (held_) {
      join_split_surrogate(held_->data, event.data);
      deliver(*std::exchange(held_, std::nullopt));
      if (sink_.ended()) return;
    }
    // Only an escape can be half of a character; most events hold none.
    const bool escaped = has_escape(event.data);
    if (response_ && escaped && ends_string_with_high_half(event.data)) {
      held_ = std::move(event);
    } else {
      deliver(std::move(event), escaped);
    }
  }

  static bool has_escape(std::string_view data) {
    return data.find('\\') != std::string_view::npos;
  }

  // Whether the mapper is still to hear of the end, once the event held back has gone to it.
  bool flush_held() {
    if (held_) deliver(*std::exchange(held_, std::nullopt));
    return !sink_.ended();
  }

  void deliver(net::SseEvent event) {
    const bool escaped = has_escape(event.data);
    deliver(std::move(event), escaped);
  }

  void deliver(net::SseEvent event, bool escaped) {
    if (is_blank(event.data)) return;
    if (escaped) event.data = repair_surrogate_escapes(std::move(event.data));
    // A line that is no JSON object may be one of a web page; the mapper decides what it makes of
    // it.
    saw_event_ |= !lines_ || trim(event.data).starts_with('{');
    mapper_->on_event(event.name, event.data, sink_);
    if (sink_.ended() && response_) {
      response_->expect_end();
      response_.reset();
    }
  }

  void end_with_failure(const Error& error) {
    response_.reset();
    if (flush_held()) mapper_->on_failure(error, sink_);
    sink_.end();
  }

  StreamItem abandon(Error reason) {
    response_.reset();
    sink_.end();
    return tl::unexpected(StreamError{StreamErrorKind::Failed, std::move(reason)});
  }

  void record(StreamItem& item) const {
    if (item) return sink_.log().event(*item);
    Error& error = item.error().error;
    error = sink_.log().masked(error);
    sink_.log().error(error.message());
  }

  std::optional<net::HttpResponse> response_;  // Gone once there is nothing more to read.
  std::optional<net::SseEvent> held_;
  std::variant<net::SseDecoder, LineDecoder> decoder_;
  std::unique_ptr<StreamMapper> mapper_;
  ChunkSink sink_;
  std::string body_start_;
  bool body_cut_ = false;
  bool lines_ = false;
  bool saw_event_ = false;
  int status_ = 0;
  std::string content_type_;
};

ChatChunkStream::ChatChunkStream(OpenedStream opened, PacketLog log,
                                 std::shared_ptr<const CallReadBack> read_back)
    : driver_(std::make_unique<Driver>(std::move(opened), std::move(log))),
      read_back_(std::move(read_back)) {}
ChatChunkStream::ChatChunkStream(ChatChunkStream&&) noexcept = default;
ChatChunkStream& ChatChunkStream::operator=(ChatChunkStream&&) noexcept = default;
ChatChunkStream::~ChatChunkStream() = default;

std::optional<StreamItem> ChatChunkStream::next(const Context& context) {
  std::optional<StreamItem> item = driver_->next(context);
  if (!read_back_) return item;
  if (!item) return held_arguments();
  if (*item) {
    for (chat::ToolCallPiece& piece : (*item)->tool_calls) {
      read_back_->rename(piece);
      hold_arguments(piece);
    }
  }
  return item;
}

void ChatChunkStream::hold_arguments(chat::ToolCallPiece& piece) {
  auto [call, is_new] = held_calls_.try_emplace(piece.index);
  if (is_new && piece.name && read_back_->reads_arguments(*piece.name)) {
    call->second = HeldCall{*piece.name, {}};
  }
  if (!call->second) return;
  call->second->arguments += piece.arguments;
  piece.arguments.clear();
}

std::optional<StreamItem> ChatChunkStream::held_arguments() {
  chat::ChatChunk chunk;
  for (auto& [index, call] : held_calls_) {
    if (!call) continue;
    chunk.tool_calls.push_back(
        {.index = index,
         .arguments = read_back_->arguments(call->tool, std::move(call->arguments))});
  }
  held_calls_.clear();
  if (chunk.tool_calls.empty()) return std::nullopt;
  return StreamItem(std::move(chunk));
}

const chat::ReplyMetadata& ChatChunkStream::metadata() const { return driver_->metadata(); }

}  // namespace zelvane::providers
