/*
 * Holds the model parameters that several API records share, and converts them from the catalog's
 * type and back to a partial one. from() fills all the values, whereas given() passes on whatever
 * a caller has set.
 */
#pragma once

#include <cstdint>
#include <optional>

#include "base/fields.h"
#include "base/saturating.h"
#include "catalog/model_parameters.h"

namespace zelvane::api {

// The keys that a model preset and a user's provider have in common. Only a caller leaves any out.
struct CoreModelParameters {
  // An empty optional means that the caller gave no value, which differs from false or zero.
  std::optional<bool> is_stream_enable;
  std::optional<std::uint32_t> context_window;
  std::optional<std::uint32_t> input_max_tokens;
  std::optional<std::uint32_t> output_max_tokens;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<double> frequency_penalty;
  std::optional<double> presence_penalty;

  // The token counts are narrowed to 32 bits by saturation, so 5,000,000,000 becomes 4,294,967,295
  // instead of wrapping round to a small number.
  static CoreModelParameters from(const catalog::ModelParameters& model) {
    return {model.is_stream_enable,
            saturating_cast<std::uint32_t>(model.context_window),
            saturating_cast<std::uint32_t>(model.input_max_tokens),
            saturating_cast<std::uint32_t>(model.output_max_tokens),
            model.temperature,
            model.top_p,
            model.frequency_penalty,
            model.presence_penalty};
  }

  // Filled by position, as in from(). The order must match the catalog's type: exchanging two
  // neighbours of the same type, such as the penalties, would compile unnoticed.
  catalog::PartialModelParameters given() const {
    return {is_stream_enable, context_window, input_max_tokens,  output_max_tokens,
            temperature,      top_p,          frequency_penalty, presence_penalty};
  }

  static constexpr auto fields() {
    using Self = CoreModelParameters;
    return std::tuple{field("isStreamEnable", &Self::is_stream_enable),
                      field("contextWindow", &Self::context_window),
                      field("inputMaxTokens", &Self::input_max_tokens),
                      field("outputMaxTokens", &Self::output_max_tokens),
                      field("temperature", &Self::temperature),
                      field("topP", &Self::top_p),
                      field("frequencyPenalty", &Self::frequency_penalty),
                      field("presencePenalty", &Self::presence_penalty)};
  }
};

}  // namespace zelvane::api
