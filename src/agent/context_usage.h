#pragma once

#include <cstdint>
#include <string_view>

#include "catalog/models.h"
#include "chat/message.h"
#include "config/compaction_settings.h"

// How full a model's context is, as compaction measures it. Thread-safe.
namespace zelvane::agent {

struct TextSize;

struct ContextUsage {
  std::uint32_t estimated_tokens = 0;
  std::uint32_t context_window = 0;
  std::uint32_t trigger_tokens = 0;
  std::uint32_t hysteresis_trigger_tokens = 0;  // Automatic compaction starts above this.
  std::uint32_t target_tokens = 0;              // The most that a compaction should leave.
  // What a compaction must save to count; at most a quarter of the window, or no compaction in a
  // small window could ever reach it.
  std::uint32_t min_saving_tokens = 0;
  bool over_trigger = false;
  bool over_hysteresis_trigger = false;
};

// What one message costs under the configured strategy. Tool calls and their ids are not counted.
class MessageCost {
 public:
  explicit MessageCost(const config::SessionCompactionConfig& settings);

  std::uint32_t operator()(const chat::SharedMessage& message) const;

 private:
  std::uint32_t estimate_tokens(const TextSize& text) const;

  const config::SessionCompactionConfig& settings_;
  bool counts_bytes_ = true;
  bool counts_chars_ = true;
};

// No message's text is read more than once in its life, so this is cheap enough for every turn.
std::uint32_t estimate_history_tokens(chat::HistoryView history,
                                      const config::SessionCompactionConfig& settings);

using catalog::context_window_for_model;

ContextUsage compute_context_usage(chat::HistoryView history,
                                   const config::SessionCompactionConfig& settings,
                                   std::uint32_t context_window);

}  // namespace zelvane::agent
