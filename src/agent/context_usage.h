#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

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

// What one message costs in a request, under the configured strategy and ratios: its texts, and
// its calls with their ids and arguments as they are sent. Every estimate of a history, for the
// budget of a request, the compaction's trigger and target and a recovery alike, is made so.
class MessageCost {
 public:
  explicit MessageCost(const config::SessionCompactionConfig& settings);

  std::uint32_t operator()(const chat::SharedMessage& message) const;
  // Of one text, at least 1.
  std::uint32_t estimate_tokens(const TextSize& text) const;

 private:
  const config::SessionCompactionConfig& settings_;
  bool counts_bytes_ = true;
  bool counts_chars_ = true;
};

// No message's text is read more than once in its life, so this is cheap enough for every turn.
std::uint32_t estimate_history_tokens(chat::HistoryView history,
                                      const config::SessionCompactionConfig& settings);

// The estimate of one history after another, each mostly the one before with a few messages more,
// as a turn's requests are. What each message costs is kept in one row beside the last history
// counted, so that a request reads only the messages new to it: the memos of the others are rarely
// still in the processor's cache by then. It gives what `estimate_history_tokens` gives, and takes
// the same settings at every call. Not thread-safe.
class HistoryEstimate {
 public:
  std::uint32_t operator()(chat::HistoryView history,
                           const config::SessionCompactionConfig& settings);
  // Lets go of the messages last counted.
  void forget() { counted_.clear(); }

 private:
  // Holding the messages keeps their addresses from being taken by others.
  std::vector<std::pair<chat::MessagePtr, std::uint32_t>> counted_;
};

// A text on its own, such as a system prompt, by the same strategy and ratios.
std::uint32_t estimate_text_cost(std::string_view text,
                                 const config::SessionCompactionConfig& settings);

using catalog::context_window_for_model;

ContextUsage compute_context_usage(chat::HistoryView history,
                                   const config::SessionCompactionConfig& settings,
                                   std::uint32_t context_window);

}  // namespace zelvane::agent
