#pragma once

#include "providers/anthropic/messages_response.h"

// The events of a streamed reply. An `index` ties the start, deltas and stop of a block together.
namespace zelvane::providers::anthropic {

struct TextDelta {
  std::string text;

  static constexpr std::string_view TAG = "text_delta";
  static constexpr auto fields() { return std::tuple{field("text", &TextDelta::text).required()}; }
};

struct InputJsonDelta {
  std::string partial_json;

  static constexpr std::string_view TAG = "input_json_delta";
  static constexpr auto fields() {
    return std::tuple{field("partial_json", &InputJsonDelta::partial_json).required()};
  }
};

struct ThinkingDelta {
  std::string thinking;

  static constexpr std::string_view TAG = "thinking_delta";
  static constexpr auto fields() {
    return std::tuple{field("thinking", &ThinkingDelta::thinking).required()};
  }
};

struct SignatureDelta {
  std::string signature;

  static constexpr std::string_view TAG = "signature_delta";
  static constexpr auto fields() {
    return std::tuple{field("signature", &SignatureDelta::signature).required()};
  }
};

using ContentDelta = std::variant<TextDelta, InputJsonDelta, ThinkingDelta, SignatureDelta>;

// The reply as it is announced, normally without content.
using MessageMetadata = MessagesResponse;

struct MessageDelta {
  std::optional<StopReason> stop_reason;
  std::optional<std::string> stop_sequence;

  static constexpr auto fields() {
    return std::tuple{field("stop_reason", &MessageDelta::stop_reason),
                      field("stop_sequence", &MessageDelta::stop_sequence)};
  }
};

// What an "error" event carries.
using StreamError = ApiErrorDetail;

namespace event {

struct MessageStart {
  MessageMetadata message;

  static constexpr std::string_view TAG = "message_start";
  static constexpr auto fields() { return std::tuple{field("message", &MessageStart::message)}; }
};

struct ContentBlockStart {
  std::uint64_t index = 0;
  ContentBlock content_block;

  static constexpr std::string_view TAG = "content_block_start";
  static constexpr auto fields() {
    return std::tuple{field("index", &ContentBlockStart::index),
                      field("content_block", &ContentBlockStart::content_block).required()};
  }
};

struct ContentBlockDelta {
  std::uint64_t index = 0;
  ContentDelta delta;

  static constexpr std::string_view TAG = "content_block_delta";
  static constexpr auto fields() {
    return std::tuple{field("index", &ContentBlockDelta::index),
                      field("delta", &ContentBlockDelta::delta).required()};
  }
};

struct ContentBlockStop {
  std::uint64_t index = 0;

  static constexpr std::string_view TAG = "content_block_stop";
  static constexpr auto fields() { return std::tuple{field("index", &ContentBlockStop::index)}; }
};

struct MessageDelta {
  anthropic::MessageDelta delta;
  std::optional<Usage> usage;

  static constexpr std::string_view TAG = "message_delta";
  static constexpr auto fields() {
    return std::tuple{field("delta", &MessageDelta::delta), field("usage", &MessageDelta::usage)};
  }
};

struct MessageStop {
  static constexpr std::string_view TAG = "message_stop";
  static constexpr auto fields() { return std::tuple{}; }
};

struct Ping {
  static constexpr std::string_view TAG = "ping";
  static constexpr auto fields() { return std::tuple{}; }
};

struct Error {
  StreamError error;

  static constexpr std::string_view TAG = "error";
  static constexpr auto fields() { return std::tuple{field("error", &Error::error)}; }
};

// Finds the message wherever a provider or a gateway has put it.
bool read_leniently(JsonView source, Error& into);

}  // namespace event

using StreamEvent =
    std::variant<event::MessageStart, event::ContentBlockStart, event::ContentBlockDelta,
                 event::ContentBlockStop, event::MessageDelta, event::MessageStop, event::Ping,
                 event::Error>;

// Gives nothing for an event, block or delta of an unknown kind, and fails only for data that is
// not JSON. The name matters only when it is "ping" or "error"; those events never fail.
Result<std::optional<StreamEvent>> parse_stream_event(std::string_view name, std::string_view data,
                                                      JsonDocument& document);
std::string write_stream_event(const StreamEvent& event);

}  // namespace zelvane::providers::anthropic
