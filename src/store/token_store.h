#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"

// "session_record.db": a row for each model call, and running totals by device and by model.
// Thread-safe. The Context's cancellation is not heeded; every wait has a short limit.
namespace zelvane::store {

// One model call.
struct TokenRecord {
  std::string request_id;
  std::uint64_t timestamp_ms = 0;
  std::string question_id;
  std::string session_id;
  std::string provider_id;
  std::string model_name;
  std::uint32_t input_tokens = 0;
  std::uint32_t input_cached_tokens = 0;
  std::uint32_t input_new_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t output_thinking_tokens = 0;
  std::uint32_t cache_creation_tokens = 0;
  std::uint32_t effective_input_tokens = 0;
  std::uint32_t effective_output_tokens = 0;
  double api_cost = 0;
  double cache_savings = 0;
  double cache_hit_rate = 0;
  bool is_estimated = false;
  std::optional<std::string> response_id;
  std::optional<std::string> server_model;
  std::optional<std::string> system_fingerprint;
  std::optional<std::int64_t> server_created;
  std::string device_id;
};

// Stores the record as it is given and adds it to the totals, unless its request id is known.
// Bookkeeping must not end a run, so a failure is only logged. Records are written one at a time,
// in the order they were handed over, whether queued or written at once.
void write_token_record(const TokenRecord& record, const Context& context);

// As `write_token_record`, on a thread of the pool: a turn's next request need not wait for the
// store. A clear waits for the records queued before it, and so does a caller of
// `wait_for_token_records`, such as a run before it ends.
void queue_token_record(TokenRecord record, const Context& context);

// Returns once every record queued before this call is stored, or has failed and been logged.
void wait_for_token_records();

// What a device or a model has used since the last clear.
struct TokenTotals {
  std::string name;  // The device id or the model name.
  std::uint64_t input_total = 0;
  std::uint64_t output_total = 0;
  std::uint64_t input_cache_read_total = 0;
  std::uint64_t input_cache_write_total = 0;
  std::uint64_t output_cache_total = 0;
  std::uint64_t updated_at_ms = 0;
};

struct TokenReport {
  TokenTotals device;               // Zeros when nothing was recorded.
  std::vector<TokenTotals> models;  // In byte order of their names.
};

Result<TokenReport> read_token_report(std::string_view device_id, const Context& context);

// Marks every row as cleared, so that the totals start afresh. Nothing is deleted.
Result<void> clear_token_usage(const Context& context);

}  // namespace zelvane::store
