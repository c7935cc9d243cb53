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

// The most output that a refusal of the output asked for allows: a bound ("at most 16384
// completion tokens", "max_tokens: 131072 > 128000", "[1, 8192]", "expected a value <= 32768")
// of the output, which the words before it in its sentence, or those after it, name. Nothing where
// no bound of the output is named; a refusal for the window is read for its counts instead.
std::optional<std::uint64_t> read_output_cap(std::string_view words);

}  // namespace zelvane::providers
