#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/fields.h"

namespace zelvane::catalog {

// The limits and sampling values of one model. The three limits are independent of each other.
struct ModelParameters {
  bool is_stream_enable = true;
  std::uint64_t context_window = 0;
  std::uint64_t input_max_tokens = 0;
  std::uint64_t output_max_tokens = 0;
  double temperature = 0;
  double top_p = 1;
  double frequency_penalty = 0;
  double presence_penalty = 0;

  bool operator==(const ModelParameters&) const = default;

  static constexpr std::string_view NAME = "ModelParameters";
  static constexpr auto fields() {
    using Self = ModelParameters;
    return std::tuple{field("is_stream_enable", &Self::is_stream_enable).required(),
                      field("context_window", &Self::context_window).required(),
                      field("input_max_tokens", &Self::input_max_tokens).required(),
                      field("output_max_tokens", &Self::output_max_tokens).required(),
                      field("temperature", &Self::temperature).required(),
                      field("top_p", &Self::top_p).required(),
                      field("frequency_penalty", &Self::frequency_penalty).required(),
                      field("presence_penalty", &Self::presence_penalty).required()};
  }
};

// Model parameters as a document gives them, any of them left out.
struct PartialModelParameters {
  using SamplingReader = Result<std::optional<double>> (*)(JsonView);

  std::optional<bool> is_stream_enable;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> input_max_tokens;
  std::optional<std::uint64_t> output_max_tokens;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<double> frequency_penalty;
  std::optional<double> presence_penalty;

  // A given value always wins, 0 and false included.
  ModelParameters completed_from(const ModelParameters& defaults) const;

  // For the field list of a record that derives from this one.
  static constexpr auto parameter_fields(SamplingReader read_sampling) {
    using Self = PartialModelParameters;
    return std::tuple{field("is_stream_enable", &Self::is_stream_enable),
                      field("context_window", &Self::context_window),
                      field("input_max_tokens", &Self::input_max_tokens),
                      field("output_max_tokens", &Self::output_max_tokens),
                      field("temperature", &Self::temperature).read_with(read_sampling),
                      field("top_p", &Self::top_p).read_with(read_sampling),
                      field("frequency_penalty", &Self::frequency_penalty).read_with(read_sampling),
                      field("presence_penalty", &Self::presence_penalty).read_with(read_sampling)};
  }
};

// The most output that a request may ask for: no more than the context window, where that is known,
// as servers refuse a limit beyond it.
constexpr std::uint64_t output_within_window(std::uint64_t output, std::uint64_t context_window) {
  return context_window == 0 ? output : std::min(output, context_window);
}

}  // namespace zelvane::catalog
