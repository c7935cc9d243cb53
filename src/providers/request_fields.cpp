#include "providers/request_fields.h"

#include "base/fields.h"
#include "base/text.h"
#include "catalog/models.h"
#include "net/url.h"

namespace zelvane::providers {
namespace {

constexpr double UNRESTRICTED_TOP_P = 1;
constexpr double NO_PENALTY = 0;

// What the catalog says of a model's requests, and the sampling that its entry holds.
struct RequestShape {
  const catalog::RequestRules& rules;
  const catalog::ModelParameters& parameters;
};

// The model's own entry; else, for an id that the catalog does not list, its family's rules beside
// the defaults, which are then what the settings hold unless the user chose otherwise.
std::optional<RequestShape> shape_of(const ProviderSettings& settings) {
  if (const catalog::LlmModelConfig* model =
          catalog::known_model(settings.model_id, settings.model)) {
    return RequestShape{model->request_rules, *model};
  }
  const std::string_view id = is_blank(settings.model_id) ? settings.model : settings.model_id;
  if (const catalog::ModelFamily* family = catalog::model_family_of(id)) {
    return RequestShape{family->request_rules, catalog::model_defaults()};
  }
  return std::nullopt;
}

// A penalty of 0 is the service's default.
std::optional<double> penalty(double value) {
  return value == NO_PENALTY ? std::nullopt : std::optional(value);
}

}  // namespace

SamplingFields sampling_fields(const ProviderSettings& settings) {
  SamplingFields fields{.temperature = settings.temperature,
                        .top_p = settings.top_p,
                        .frequency_penalty = penalty(settings.frequency_penalty),
                        .presence_penalty = penalty(settings.presence_penalty)};
  if (settings.top_p == UNRESTRICTED_TOP_P) fields.top_p.reset();
  const auto shape = shape_of(settings);
  if (!shape) return fields;
  const catalog::RequestRules& rules = shape->rules;
  if (!rules.takes_sampling || rules.keeps_default_sampling) {
    if (settings.temperature == shape->parameters.temperature) fields.temperature.reset();
    if (settings.top_p == shape->parameters.top_p) fields.top_p.reset();
  }
  if (!rules.takes_penalties && (fields.frequency_penalty || fields.presence_penalty)) {
    fields.frequency_penalty.reset();
    fields.presence_penalty.reset();
    fields.dropped_penalties = true;
  }
  return fields;
}

std::string_view output_limit_key(const ProviderSettings& settings, std::string_view url) {
  const auto shape = shape_of(settings);
  if (shape && shape->rules.output_limit_field) return name_of(*shape->rules.output_limit_field);
  const auto parsed = net::Url::parse(url);
  const bool official = parsed && parsed->host == "api.openai.com";
  return name_of(official ? catalog::OutputLimitField::MaxCompletionTokens
                          : catalog::OutputLimitField::MaxTokens);
}

}  // namespace zelvane::providers
