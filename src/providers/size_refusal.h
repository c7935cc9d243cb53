#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Reads what a refusal of a request for its size counts. Every server words it its own way, so no
// sentence is matched: each number is read by the words that stand beside it. A window is the
// bound of the context, or of the input and the output together ("context", "window", "length",
// `n_ctx`, or a bound that an input or a sum is compared with); an input is what the messages or
// the prompt hold ("input", "prompt", "messages", `n_keep`); an output is what was asked for the
// completion ("completion", "output", `max_new_tokens`). "Maximum" alone says nothing, a total
// asked ("requested", "total") is none of them, and only a number in a sentence that counts tokens
// counts. Thread-safe.
namespace zelvane::providers {

struct SizeCounts {
  std::optional<std::uint64_t> window;
  std::optional<std::uint64_t> input;
  std::optional<std::uint64_t> output;  // What the refused request asked for, never a cap.
};

SizeCounts read_size_counts(std::string_view words);

// Whether the words say without a count that the prompt or the context went past its bound:
// "Input is too long for requested model", "context length exceeded", "the request exceeds the
// available context size". A field named in single quotes ('input', 'messages[0].content') is a
// field of the request, whose length says nothing of the window.
bool speaks_of_overflow(std::string_view words);

}  // namespace zelvane::providers
