/*
 * Completes a partly given set of model parameters from a full set of defaults.
 */
#include "catalog/model_parameters.h"

namespace zelvane::catalog {

// Each field is decided by itself, and the limits are not fitted to each other: a document that
// gives only a context_window of 1000 keeps the default input_max_tokens, even a larger one.
ModelParameters PartialModelParameters::completed_from(const ModelParameters& defaults) const {
  return {.is_stream_enable = is_stream_enable.value_or(defaults.is_stream_enable),
          .context_window = context_window.value_or(defaults.context_window),
          .input_max_tokens = input_max_tokens.value_or(defaults.input_max_tokens),
          .output_max_tokens = output_max_tokens.value_or(defaults.output_max_tokens),
          .temperature = temperature.value_or(defaults.temperature),
          .top_p = top_p.value_or(defaults.top_p),
          .frequency_penalty = frequency_penalty.value_or(defaults.frequency_penalty),
          .presence_penalty = presence_penalty.value_or(defaults.presence_penalty)};
}

}  // namespace zelvane::catalog
