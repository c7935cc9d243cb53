#include "agent/output_budget.h"

#include <algorithm>

#include "base/saturating.h"

namespace zelvane::agent {
namespace {

// Of an input's estimate, the part that the estimate may be short by.
constexpr std::uint64_t ERROR_SHARE = 4;

}  // namespace

std::optional<std::uint64_t> output_for_request(const OutputLimit& limit,
                                                std::uint32_t context_window,
                                                std::uint32_t input_tokens) {
  if (context_window == 0) return limit.tokens;
  const std::uint64_t floor = std::min(limit.tokens, MIN_REQUEST_OUTPUT_TOKENS);
  const std::uint64_t room = saturating_sub<std::uint64_t>(context_window, input_tokens);
  if (room < floor) {
    const std::uint64_t least_input = input_tokens - input_tokens / 2;
    return least_input + floor <= context_window ? std::optional(floor) : std::nullopt;
  }
  // A server counts the input its own way, which may come to more than the estimate.
  const std::uint64_t spare = saturating_sub<std::uint64_t>(room, input_tokens / ERROR_SHARE);
  return std::min(limit.tokens, std::max(floor, spare));
}

std::uint64_t most_uncut_input(std::uint32_t context_window, std::uint64_t output) {
  if (context_window == 0) return UINT64_MAX;
  // input + input / ERROR_SHARE <= window - output
  return saturating_sub<std::uint64_t>(context_window, output) * ERROR_SHARE / (ERROR_SHARE + 1);
}

}  // namespace zelvane::agent
