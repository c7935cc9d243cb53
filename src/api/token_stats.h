/*
 * Declares the token figures that a front end receives, and the calls that fetch or clear them.
 * Each record lists its members with their outward keys in a static `fields()`, so a new member
 * stays out of that list until it is added there. The stored totals share one base and differ in
 * the key of their name, while the display figures extend the agent's context usage with those of
 * the last model call.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/context_usage.h"
#include "api/job.h"
#include "base/fields.h"

// How many tokens were used: in all, and by one live session.
namespace zelvane::api {

// Decimal text, since a JavaScript number cannot hold every 64-bit count.
struct TokenTotalsText {
  // A device id or a model name, depending on the derived type whose `fields()` lists it.
  std::string name;
  std::string input_total;
  std::string output_total;
  std::string input_cache_read_total;
  std::string input_cache_write_total;
  // The sum of the two cache totals above, worked out when the record is filled, not stored on its
  // own.
  std::string input_cache_total;
  std::string output_cache_total;
  std::string updated_at_ms;

  // Builds the list shared by both derived types. The caller picks the key of `name`, so the same
  // member goes out as "deviceId" for the whole and as "modelName" for one model.
  static constexpr auto fields_named(std::string_view name_key) {
    using Self = TokenTotalsText;
    return std::tuple{field(name_key, &Self::name),
                      field("inputTotal", &Self::input_total),
                      field("outputTotal", &Self::output_total),
                      field("inputCacheReadTotal", &Self::input_cache_read_total),
                      field("inputCacheWriteTotal", &Self::input_cache_write_total),
                      field("inputCacheTotal", &Self::input_cache_total),
                      field("outputCacheTotal", &Self::output_cache_total),
                      field("updatedAtMs", &Self::updated_at_ms)};
  }
};

struct CoreModelTokenTotals : TokenTotalsText {
  static constexpr auto fields() { return fields_named("modelName"); }
};

struct CoreTokenTotals : TokenTotalsText {
  std::vector<CoreModelTokenTotals> model_stats;

  // The model list is appended to the shared fields, so the device's own totals and "modelStats"
  // sit side by side in one object.
  static constexpr auto fields() {
    return std::tuple_cat(fields_named("deviceId"),
                          std::tuple{field("modelStats", &CoreTokenTotals::model_stats)});
  }
};

// The inherited context figures are listed flat beside the new ones, not as a nested object. Some
// keys differ from their members: `estimated_tokens` goes out as "sessionEstimatedTokens".
struct CoreTokenDisplayStats : agent::ContextUsage {
  // The model's output limit and the estimated input of the next request.
  std::uint32_t context_budget_tokens = 0;
  // Of the last model call.
  std::uint32_t input_tokens = 0;
  std::uint32_t input_cached_tokens = 0;
  std::uint32_t effective_input_tokens = 0;
  std::uint32_t effective_output_tokens = 0;
  // Effective input plus effective output, saturating: 1200 and 300 give 1500. The plain and
  // cached input counts do not enter into it.
  std::uint32_t request_total = 0;

  static constexpr auto fields() {
    using Self = CoreTokenDisplayStats;
    return std::tuple{field("inputTokens", &Self::input_tokens),
                      field("inputCachedTokens", &Self::input_cached_tokens),
                      field("effectiveInputTokens", &Self::effective_input_tokens),
                      field("effectiveOutputTokens", &Self::effective_output_tokens),
                      field("requestTotal", &Self::request_total),
                      field("contextWindow", &Self::context_window),
                      field("contextBudgetTokens", &Self::context_budget_tokens),
                      field("sessionEstimatedTokens", &Self::estimated_tokens),
                      field("triggerTokens", &Self::trigger_tokens),
                      field("hysteresisTriggerTokens", &Self::hysteresis_trigger_tokens),
                      field("targetTokens", &Self::target_tokens),
                      field("overTrigger", &Self::over_trigger),
                      field("overHysteresisTrigger", &Self::over_hysteresis_trigger)};
  }
};

Result<void> clear_token_records(const Context& context);
Result<CoreTokenTotals> get_user_token_totals(const Context& context);
// Waits for the session's running turn. Nothing when no session of that id is live.
Job<std::optional<CoreTokenDisplayStats>> get_token_display_stats(const std::string& session_id);

}  // namespace zelvane::api
