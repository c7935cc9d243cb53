#pragma once

#include <cstdint>
#include <optional>

#include "agent/tool_offer.h"

namespace zelvane::agent {

// A reply shorter than this is not worth a request: the history is compacted first.
inline constexpr std::uint64_t MIN_REQUEST_OUTPUT_TOKENS = 1024;

// The output that one request may ask for beside `input_tokens` of estimated input. Servers refuse
// a request whose input and output together pass the window, so the model's limit is cut to what
// the window leaves, less a quarter of the input for the estimate's error, but not below the floor
// (or the limit, where that is smaller). An estimate may be high as well as low, so an input that
// seems not to leave the floor is still sent, asking for the floor, unless it could not leave it
// even at half the estimate: the server's refusal decides. Nothing then. A window of 0 is unknown.
std::optional<std::uint64_t> output_for_request(const OutputLimit& limit,
                                                std::uint32_t context_window,
                                                std::uint32_t input_tokens);

// The most input, by the estimate, that a request may carry to a server that cuts a prompt
// passing its window without a word, beside `output` asked: the input with the same quarter kept
// for the estimate's error, and the output, must fit the window. No limit for a window of 0.
std::uint64_t most_uncut_input(std::uint32_t context_window, std::uint64_t output);

}  // namespace zelvane::agent
