#include "net/sse.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"

namespace zelvane::net {

void SseDecoder::feed(std::string_view bytes) {
  buffer_.erase(0, consumed_);
  scanned_ -= std::exchange(consumed_, 0);
  buffer_.append(bytes);
}

// After a CR the first line feed only completes that line's ending, so three cover every case.
void SseDecoder::finish() { feed("\n\n\n"); }

std::optional<SseEvent> SseDecoder::next() {
  while (const auto line = next_line()) {
    if (!line->empty()) {
      read_field(*line);
      continue;
    }
    SseEvent event = std::exchange(event_, {});
    if (std::exchange(has_data_, false)) {
      return SseEvent{repair_utf8(std::move(event.name)), repair_utf8(std::move(event.data))};
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> SseDecoder::next_line() {
  if (consumed_ < buffer_.size() && std::exchange(after_cr_, false) && buffer_[consumed_] == '\n') {
    scanned_ = ++consumed_;
  }
  // Two searches over a short window beat one that tests each byte twice.
  constexpr std::size_t WINDOW = 512;
  while (scanned_ < buffer_.size()) {
    const std::string_view window = std::string_view(buffer_).substr(scanned_, WINDOW);
    const std::size_t line_feed = window.find('\n');
    const std::size_t end = std::min(line_feed, window.substr(0, line_feed).find('\r'));
    if (end == std::string_view::npos) {
      scanned_ += window.size();
      continue;
    }
    const std::string_view line(buffer_.data() + consumed_, scanned_ + end - consumed_);
    after_cr_ = window[end] == '\r';
    consumed_ = scanned_ += end + 1;
    return line;
  }
  return std::nullopt;
}

void SseDecoder::read_field(std::string_view line) {
  constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
  if (std::exchange(first_line_, false) && line.starts_with(BYTE_ORDER_MARK)) {
    line.remove_prefix(BYTE_ORDER_MARK.size());
  }
  const std::string_view name = line.substr(0, line.find(':'));
  std::string_view value = line.substr(std::min(name.size() + 1, line.size()));
  if (value.starts_with(' ')) value.remove_prefix(1);

  if (name == "data") {
    if (std::exchange(has_data_, true)) event_.data += '\n';
    event_.data += value;
  } else if (name == "event") {
    event_.name = value;
  }
}

}  // namespace zelvane::net
