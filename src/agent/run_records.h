#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/fields.h"

// What a run of the agent loop reports while it works, and what it returns.
namespace zelvane::agent {

// The loop reports only the first two; `End` is where a session's response comes to rest.
enum class ResponseStage : std::uint8_t { Thinking, Answering, End };

constexpr auto enum_names(ResponseStage) {
  return std::to_array<std::string_view>({"Thinking", "Answering", "End"});
}

struct TokenUsageSnapshot {
  std::uint32_t input_tokens = 0;
  std::uint32_t input_cached_tokens = 0;
  std::uint32_t output_tokens = 0;  // Thinking included.
  std::uint32_t output_thinking_tokens = 0;
  std::uint32_t cache_creation_input_tokens = 0;
  bool estimated = false;  // The provider has not reported both input and output.

  bool has_input() const {
    return input_tokens > 0 || input_cached_tokens > 0 || cache_creation_input_tokens > 0;
  }
  bool has_output() const { return output_tokens > 0 || output_thinking_tokens > 0; }
  // For the log.
  std::string counts_text() const {
    return fmt::format("in:{}, c:{}, out:{}, t:{}, w:{}", input_tokens, input_cached_tokens,
                       output_tokens, output_thinking_tokens, cache_creation_input_tokens);
  }

  bool operator==(const TokenUsageSnapshot&) const = default;
};

namespace event {

// Reasoning, answer or a notice for the user; the stage events tell the first two apart. The text
// lasts only as long as the callback runs.
struct Text {
  std::string_view text;
};

struct StageChanged {
  ResponseStage stage;
};

struct StageEnded {
  ResponseStage stage;
};

struct TokenStats {
  TokenUsageSnapshot request;  // The current model call.
  TokenUsageSnapshot session;  // Every call since the agent was made or cleared.
};

// The last event of a run that did not fail.
struct Finished {};

}  // namespace event

using AgentStreamEvent = std::variant<event::Text, event::StageChanged, event::StageEnded,
                                      event::TokenStats, event::Finished>;

// Called on the thread of the run, in the order of the events.
using StreamCallback = std::function<void(const AgentStreamEvent&)>;

struct ToolExecutionRecord {
  std::string tool_name;
  bool success = false;
};

struct AgentExecuteResult {
  std::string final_text;  // The last answer of the run that was not empty, with its continuations.
  std::vector<ToolExecutionRecord> tool_executions;  // Calls with broken arguments are left out.
  bool tools_used = false;
};

}  // namespace zelvane::agent
