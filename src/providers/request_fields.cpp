#include "providers/request_fields.h"

#include "base/fields.h"
#include "catalog/models.h"
#include "net/url.h"

namespace zelvane::providers {
namespace {

constexpr double UNRESTRICTED_TOP_P = 1;
constexpr double NO_PENALTY = 0;

const catalog::LlmModelConfig* model_of(const ProviderSettings& settings) {
  return catalog::known_model(settings.model_id, settings.model);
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
  const catalog::LlmModelConfig* model = model_of(settings);
  if (!model) return fields;
  const catalog::RequestRules& rules = model->request_rules;
  if (!rules.takes_sampling || rules.keeps_default_sampling) {
    if (settings.temperature == model->temperature) fields.temperature.reset();
    if (settings.top_p == model->top_p) fields.top_p.reset();
  }
  if (!rules.takes_penalties && (fields.frequency_penalty || fields.presence_penalty)) {
    fields.frequency_penalty.reset();
    fields.presence_penalty.reset();
    fields.dropped_penalties = true;
  }
  return fields;
}

std::string_view output_limit_key(const ProviderSettings& settings, std::string_view url) {
  const catalog::LlmModelConfig* model = model_of(settings);
  if (model && model->request_rules.output_limit_field) {
    return name_of(*model->request_rules.output_limit_field);
  }
  const auto parsed = net::Url::parse(url);
  const bool official = parsed && parsed->host == "api.openai.com";
  return name_of(official ? catalog::OutputLimitField::MaxCompletionTokens
                          : catalog::OutputLimitField::MaxTokens);
}

}  // namespace zelvane::providers
