#pragma once

#include <cstdint>
#include <string>

#include "base/fields.h"

namespace zelvane::config {

struct TokenEstimationConfig {
  float cjk_chars_per_token = 1.5F;
  // Latin script, digits and punctuation.
  float non_cjk_chars_per_token = 4.0F;
  // Any other script (Devanagari, Thai...), of which tokenizers make about a token a character.
  float other_script_chars_per_token = 1.0F;
  // Cyrillic, Greek, Arabic and Hebrew, which tokenizers take a few letters at a time. Counted by
  // characters whatever the strategy, as their two bytes a letter would count them too high.
  float alphabet_chars_per_token = 3.0F;

  static constexpr std::string_view NAME = "TokenEstimationConfig";
  static constexpr auto fields() {
    using Self = TokenEstimationConfig;
    return std::tuple{field("cjk_chars_per_token", &Self::cjk_chars_per_token).required(),
                      field("non_cjk_chars_per_token", &Self::non_cjk_chars_per_token).required(),
                      field("other_script_chars_per_token", &Self::other_script_chars_per_token),
                      field("alphabet_chars_per_token", &Self::alphabet_chars_per_token)};
  }
};

// How a history is measured in tokens, and when and how far it is compacted. The texts are kept as
// written: compare them trimmed and in lower case.
struct SessionCompactionConfig {
  bool sess_compress_enabled = true;
  // "budget" triggers at the context window less the next three reserves; anything else goes by
  // the threshold and the ratio.
  std::string sess_compress_trigger_mode = "budget";
  std::uint32_t sess_compress_min_remaining_budget_required = 2048;
  std::uint32_t sess_compress_reserved_response_tokens = 4096;
  std::uint32_t sess_compress_token_estimation_safety_margin = 1024;
  std::uint32_t sess_compress_min_token_reduction_required = 128;
  std::uint32_t sess_compress_trigger_hysteresis_tokens = 1024;
  std::uint32_t sess_compress_auto_compaction_cooldown_turns = 2;
  std::uint32_t sess_compress_max_auto_compaction_retries = 1;
  // "auto" or an empty text follows the conversation.
  std::string sess_compress_summary_output_language = "auto";
  // "bytes", "model" (by characters), or anything else for the larger of the two.
  std::string sess_compress_token_estimation_strategy = "hybrid";
  std::uint32_t sess_compress_auto_threshold_tokens = 100000;
  float sess_compress_auto_compact_ratio = 0.95F;
  // At 0 or below, the target is `sess_compress_target_tokens` instead.
  float sess_compress_target_history_utilization_ratio = 0.7F;
  std::uint32_t sess_compress_target_tokens = 80000;
  std::uint32_t sess_compress_keep_last_tokens = 20000;
  std::uint32_t sess_compress_recent_min_turns = 6;
  std::uint32_t sess_compress_summary_max_tokens = 1200;
  std::uint64_t sess_compress_tool_digest_max_chars = 2000;
  std::uint32_t sess_compress_message_overhead_tokens = 6;
  float sess_compress_token_bytes_per_token = 4.0F;
  TokenEstimationConfig sess_compress_token_estimation;

  // Unlike the other sections, this one refuses a key that it does not know.
  static Result<SessionCompactionConfig> read_json(JsonView source);
  static constexpr std::string_view NAME = "SessionCompactionConfig";
  static constexpr auto fields() {
    using Self = SessionCompactionConfig;
    return std::tuple{
        field("sess_compress_enabled", &Self::sess_compress_enabled),
        field("sess_compress_trigger_mode", &Self::sess_compress_trigger_mode),
        field("sess_compress_min_remaining_budget_required",
              &Self::sess_compress_min_remaining_budget_required),
        field("sess_compress_reserved_response_tokens",
              &Self::sess_compress_reserved_response_tokens),
        field("sess_compress_token_estimation_safety_margin",
              &Self::sess_compress_token_estimation_safety_margin),
        field("sess_compress_min_token_reduction_required",
              &Self::sess_compress_min_token_reduction_required),
        field("sess_compress_trigger_hysteresis_tokens",
              &Self::sess_compress_trigger_hysteresis_tokens),
        field("sess_compress_auto_compaction_cooldown_turns",
              &Self::sess_compress_auto_compaction_cooldown_turns),
        field("sess_compress_max_auto_compaction_retries",
              &Self::sess_compress_max_auto_compaction_retries),
        field("sess_compress_summary_output_language",
              &Self::sess_compress_summary_output_language),
        field("sess_compress_token_estimation_strategy",
              &Self::sess_compress_token_estimation_strategy),
        field("sess_compress_auto_threshold_tokens", &Self::sess_compress_auto_threshold_tokens),
        field("sess_compress_auto_compact_ratio", &Self::sess_compress_auto_compact_ratio),
        field("sess_compress_target_history_utilization_ratio",
              &Self::sess_compress_target_history_utilization_ratio),
        field("sess_compress_target_tokens", &Self::sess_compress_target_tokens),
        field("sess_compress_keep_last_tokens", &Self::sess_compress_keep_last_tokens),
        field("sess_compress_recent_min_turns", &Self::sess_compress_recent_min_turns),
        field("sess_compress_summary_max_tokens", &Self::sess_compress_summary_max_tokens),
        field("sess_compress_tool_digest_max_chars", &Self::sess_compress_tool_digest_max_chars),
        field("sess_compress_message_overhead_tokens",
              &Self::sess_compress_message_overhead_tokens),
        field("sess_compress_token_bytes_per_token", &Self::sess_compress_token_bytes_per_token),
        field("sess_compress_token_estimation", &Self::sess_compress_token_estimation)};
  }
};

}  // namespace zelvane::config
