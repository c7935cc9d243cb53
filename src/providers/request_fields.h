#pragma once

#include <optional>
#include <string_view>

#include "providers/provider_settings.h"

// What a request carries beside the conversation, as the model's service accepts it wherever the
// model is served. The writers of every protocol that sends these members ask here. A model that
// the catalog does not list is sent as its family wants (`catalog::model_family_of`).
namespace zelvane::providers {

// Each value is absent where it is left out of the request.
struct SamplingFields {
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<double> frequency_penalty;
  std::optional<double> presence_penalty;
  // The settings hold a penalty that the model does not take, and it is left out.
  bool dropped_penalties = false;
};

// A value at the service's own default changes nothing, and is left out because some models refuse
// it: a `top_p` of 1 beside `temperature`, a penalty of 0 on a reasoning model. A model that takes
// no sampling value but its own default, or whose maker asks that it keep it, is sent only a
// value that the user chose: one that differs from the catalog's. A model that takes no penalties
// is sent none.
SamplingFields sampling_fields(const ProviderSettings& settings);

// The member of an OpenAI-protocol request at `url` that holds its output limit. A model that the
// catalog does not know, nor its family, gets `max_completion_tokens` from the official host, which
// takes it for every model, and elsewhere `max_tokens`, the only one that many servers know.
std::string_view output_limit_key(const ProviderSettings& settings, std::string_view url);

}  // namespace zelvane::providers
