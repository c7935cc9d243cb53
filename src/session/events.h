#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/fields.h"
#include "base/function.h"

// What a session tells its subscriber; docs/events.md describes the stream. The field lists give
// the keys of the JavaScript object, in order.
namespace zelvane::session {

inline constexpr std::uint32_t EVENT_PROTOCOL_VERSION = 1;

enum class CoreEventType {
  Text,
  StageStart,
  StageEnd,
  ToolStart,
  ToolOutput,
  ToolEnd,
  TokenStats,
  End,
  ConfirmationRequested,
  Error
};

constexpr auto enum_names(CoreEventType) {
  return std::to_array<std::string_view>({"Text", "StageStart", "StageEnd", "ToolStart",
                                          "ToolOutput", "ToolEnd", "TokenStats", "End",
                                          "ConfirmationRequested", "Error"});
}

// Of StageStart, StageEnd and End.
struct StageDetails {
  std::string stage;
  std::optional<bool> success;

  static constexpr auto fields() {
    return std::tuple{field("stage", &StageDetails::stage),
                      field("success", &StageDetails::success)};
  }
};

// Of ToolStart, ToolOutput and ToolEnd.
struct ToolDetails {
  std::string tool_operation;
  std::string tool_name;
  std::string key_path;
  std::optional<std::string> kind;
  std::optional<std::string> args_summary;
  std::optional<std::string> input_summary;
  std::optional<std::string> response_summary;
  std::optional<std::string> output_summary;
  std::optional<bool> success;

  static constexpr auto fields() {
    return std::tuple{field("toolOperation", &ToolDetails::tool_operation),
                      field("toolName", &ToolDetails::tool_name),
                      field("keyPath", &ToolDetails::key_path),
                      field("kind", &ToolDetails::kind),
                      field("argsSummary", &ToolDetails::args_summary),
                      field("inputSummary", &ToolDetails::input_summary),
                      field("responseSummary", &ToolDetails::response_summary),
                      field("outputSummary", &ToolDetails::output_summary),
                      field("success", &ToolDetails::success)};
  }
};

struct CoreConfirmationRequest {
  std::string request_id;
  std::string tool_name;
  std::string arguments;
  std::string kind;
  std::string key_path;

  static constexpr auto fields() {
    return std::tuple{field("requestId", &CoreConfirmationRequest::request_id),
                      field("toolName", &CoreConfirmationRequest::tool_name),
                      field("arguments", &CoreConfirmationRequest::arguments),
                      field("kind", &CoreConfirmationRequest::kind),
                      field("keyPath", &CoreConfirmationRequest::key_path)};
  }
};

struct ConfirmationDetails {
  CoreConfirmationRequest confirm;

  static constexpr auto fields() {
    return std::tuple{field("confirm", &ConfirmationDetails::confirm)};
  }
};

struct ErrorDetails {
  bool success = false;
  std::string error_message;

  static constexpr auto fields() {
    return std::tuple{field("success", &ErrorDetails::success),
                      field("errorMessage", &ErrorDetails::error_message)};
  }
};

// The counts of the last model request, then those of the whole session.
struct TokenDetails {
  std::uint32_t input = 0;
  std::uint32_t input_cached = 0;
  std::uint32_t output = 0;
  std::uint32_t output_thinking = 0;
  std::uint32_t cache_creation = 0;
  bool estimated = false;
  bool input_estimated = false;
  std::uint32_t session_input = 0;
  std::uint32_t session_input_cached = 0;
  std::uint32_t session_output = 0;
  std::uint32_t session_output_thinking = 0;
  std::uint32_t session_cache_creation = 0;

  static constexpr auto fields() {
    return std::tuple{
        field("inputTokens", &TokenDetails::input),
        field("inputCachedTokens", &TokenDetails::input_cached),
        field("outputTokens", &TokenDetails::output),
        field("outputThinkingTokens", &TokenDetails::output_thinking),
        field("cacheCreationInputTokens", &TokenDetails::cache_creation),
        field("tokenEstimated", &TokenDetails::estimated),
        field("inputEstimated", &TokenDetails::input_estimated),
        field("sessionInputTokens", &TokenDetails::session_input),
        field("sessionInputCachedTokens", &TokenDetails::session_input_cached),
        field("sessionOutputTokens", &TokenDetails::session_output),
        field("sessionOutputThinkingTokens", &TokenDetails::session_output_thinking),
        field("sessionCacheCreationInputTokens", &TokenDetails::session_cache_creation)};
  }
};

// A Text event has its text and nothing else.
using EventDetails = std::variant<std::string, StageDetails, ToolDetails, ConfirmationDetails,
                                  ErrorDetails, TokenDetails>;

// The protocol version and the session's id are the same on every event, so they are added only
// when it is delivered.
struct CoreEvent {
  std::int64_t ts_ms = 0;
  CoreEventType type = CoreEventType::Text;
  std::int64_t seq = 0;
  EventDetails details;
};

// Called in `seq` order, on any thread, with the session's mutex held: it must only queue.
using Subscriber = UniqueFunction<void(CoreEvent&&)>;

}  // namespace zelvane::session
