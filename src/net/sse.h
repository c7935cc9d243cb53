#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelvane::net {

struct SseEvent {
  std::string name;  // Empty when the event has no "event" field.
  std::string data;  // The "data" lines joined by line feeds, as valid UTF-8.
};

// Decodes a text/event-stream body. Bytes may be cut anywhere, even inside a character or a CR LF.
// Not thread-safe: one decoder belongs to one response.
class SseDecoder {
 public:
  void feed(std::string_view bytes);
  // Says that the body has ended, so that a last event without its blank line still comes out.
  void finish();
  // The next complete event. One without a "data" field is passed over.
  std::optional<SseEvent> next();

  // Bytes held for events not yet handed out, for a caller that bounds them.
  std::size_t pending_bytes() const { return buffer_.size() - consumed_ + event_.data.size(); }

 private:
  std::optional<std::string_view> next_line();
  void read_field(std::string_view line);

  std::string buffer_;
  std::size_t consumed_ = 0;
  std::size_t scanned_ = 0;  // No line ends between `consumed_` and here.
  bool after_cr_ = false;
  bool first_line_ = true;
  SseEvent event_;
  bool has_data_ = false;
};

}  // namespace zelvane::net
