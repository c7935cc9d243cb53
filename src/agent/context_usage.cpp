/*
 * Estimates how many tokens a history takes and derives from the settings and the model's window
 * when to compact it and how far. Each message is priced from its measured text sizes, by bytes,
 * by characters or by the larger of both, and the prices are summed. compute_context_usage sets
 * that sum against the trigger and gives the target and the least saving that go with it. Sums and
 * differences saturate, so extreme settings end at 0 or the maximum instead of wrapping around.
 */
#include "agent/context_usage.h"

#include <algorithm>

#include "agent/token_estimate.h"
#include "base/saturating.h"
#include "base/text.h"
#include "catalog/models.h"

namespace zelvane::agent {
namespace {

using Settings = config::SessionCompactionConfig;

bool setting_is(std::string_view setting, std::string_view word) {
  return equals_ignore_ascii_case(trim(setting), word);
}

// Rounded down; 0 unless the ratio is above 0.
std::uint32_t share_of(std::uint32_t tokens, float ratio) {
  // A float holds whole numbers exactly only up to 16777216, so shares of larger counts are
  // approximate.
  return saturating_cast<std::uint32_t>(ratio * static_cast<float>(tokens));
}

// The window less what is set aside for the reply and for errors of the estimate.
std::uint32_t usable_window(const Settings& settings, std::uint32_t window) {
  // Each step stops at 0, so margins larger than the window leave nothing rather than a huge
  // number.
  for (const std::uint32_t margin : {settings.sess_compress_reserved_response_tokens,
                                     settings.sess_compress_token_estimation_safety_margin,
                                     settings.sess_compress_min_remaining_budget_required}) {
    window = saturating_sub(window, margin);
  }
  return window;
}

// Any mode other than "budget" takes the smaller of the ratio's share and the fixed threshold. A
// share of 0 means the ratio is unset, and the threshold holds alone.
std::uint32_t compaction_threshold(const Settings& settings, std::uint32_t window) {
  if (setting_is(settings.sess_compress_trigger_mode, "budget")) {
    return std::max(usable_window(settings, window), 1U);
  }
  const std::uint32_t threshold = settings.sess_compress_auto_threshold_tokens;
  const std::uint32_t share = share_of(window, settings.sess_compress_auto_compact_ratio);
  return share == 0 ? threshold : std::min(share, threshold);
}

// A target from the ratio is at least 1, because compaction reads a target of 0 as no limit. Only
// the fixed setting can give that 0.
std::uint32_t target_for(const Settings& settings, std::uint32_t window) {
  const float ratio = settings.sess_compress_target_history_utilization_ratio;
  return ratio > 0 ? std::max(share_of(usable_window(settings, window), ratio), 1U)
                   : settings.sess_compress_target_tokens;
}

}  // namespace

// Only "model" turns bytes off and only "bytes" turns characters off; any other word counts both.
MessageCost::MessageCost(const Settings& settings)
    : settings_(settings),
      counts_bytes_(!setting_is(settings.sess_compress_token_estimation_strategy, "model")),
      counts_chars_(!setting_is(settings.sess_compress_token_estimation_strategy, "bytes")) {}

std::uint32_t MessageCost::operator()(const chat::SharedMessage& message) const {
  const auto& size = message.memo<MessageSize>();
  std::uint32_t cost = settings_.sess_compress_message_overhead_tokens;
  cost = saturating_add(cost, estimate_tokens(size.role));
  cost = saturating_add(cost, estimate_tokens(size.content));
  // A text costs at least one token even when empty, so a message without calls must skip this or
  // pay for them.
  if (size.calls.bytes != 0) cost = saturating_add(cost, estimate_tokens(size.calls));
  return size.reasoning ? saturating_add(cost, estimate_tokens(*size.reasoning)) : cost;
}

std::uint32_t MessageCost::estimate_tokens(const TextSize& text) const {
  // The alphabets that take two bytes a letter are counted by their letters in either strategy.
  const config::TokenEstimationConfig& ratios = settings_.sess_compress_token_estimation;
  // For 500 Cyrillic letters and 100 spaces, at three letters and four bytes a token, this is 167
  // + 25.
  const std::uint32_t by_bytes =
      counts_bytes_
          ? saturating_add(tokens_for(text.bytes - text.alphabet_bytes,
                                      settings_.sess_compress_token_bytes_per_token),
                           tokens_for(text.alphabet_chars, ratios.alphabet_chars_per_token))
          : 0;
  const std::uint32_t by_chars = counts_chars_ ? estimate_text_tokens(text, ratios) : 0;
  return std::max({by_bytes, by_chars, 1U});
}

std::uint32_t estimate_text_cost(std::string_view text, const Settings& settings) {
  return MessageCost(settings).estimate_tokens(TextSize(text));
}

std::uint32_t estimate_history_tokens(chat::HistoryView history, const Settings& settings) {
  const MessageCost cost(settings);
  std::uint32_t total = 0;
  for (const chat::MessagePtr& message : history) total = saturating_add(total, cost(*message));
  return total;
}

// Keeps the costs of the leading messages that are the same as last time and prices only the rest.
// Kept costs come from the settings of the call that counted them, so use one object with one set
// of settings.
std::uint32_t HistoryEstimate::operator()(chat::HistoryView history, const Settings& settings) {
  const std::size_t common = std::min(history.size(), counted_.size());
  std::size_t kept = 0;
  while (kept < common && counted_[kept].first == history[kept]) ++kept;
  counted_.resize(kept);
  const MessageCost cost(settings);
  for (const chat::MessagePtr& message : history.subspan(kept)) {
    counted_.emplace_back(message, cost(*message));
  }
  // Summed afresh, since a total that has saturated could not be corrected by subtracting what
  // left.
  std::uint32_t total = 0;
  for (const auto& [message, tokens] : counted_) total = saturating_add(total, tokens);
  return total;
}

ContextUsage compute_context_usage(chat::HistoryView history, const Settings& settings,
                                   std::uint32_t context_window) {
  ContextUsage usage{.estimated_tokens = estimate_history_tokens(history, settings),
                     .context_window = context_window};
  usage.trigger_tokens = compaction_threshold(settings, usage.context_window);
  usage.hysteresis_trigger_tokens =
      saturating_add(usage.trigger_tokens, settings.sess_compress_trigger_hysteresis_tokens);
  usage.target_tokens = target_for(settings, usage.context_window);
  usage.min_saving_tokens =
      std::min(settings.sess_compress_min_token_reduction_required, usage.context_window / 4);
  // Strictly above: a history exactly at the trigger is not yet due.
  usage.over_trigger = usage.estimated_tokens > usage.trigger_tokens;
  usage.over_hysteresis_trigger = usage.estimated_tokens > usage.hysteresis_trigger_tokens;
  return usage;
}

}  // namespace zelvane::agent
