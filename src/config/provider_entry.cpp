#include "config/provider_entry.h"

#include <algorithm>

#include "base/record.h"
#include "base/text.h"
#include "catalog/models.h"

namespace zelvane::config {
namespace {

// An entry as a document gives it.
struct RuntimeProviderConfigPartial : catalog::PartialModelParameters {
  std::string provider_brand;
  std::string provider_protocol;
  std::string provider_id;
  std::string model_id;
  std::string model_name;
  std::string base_url;
  std::string api_key;
  std::string provider_desc;
  std::optional<std::string> modalities_input;
  std::optional<std::string> modalities_output;

  static constexpr std::string_view NAME = "RuntimeProviderConfigPartial";
  static constexpr auto fields() {
    return provider_entry_fields<RuntimeProviderConfigPartial>(
        parameter_fields(read_float_or_text));
  }
};

RuntimeProviderConfig complete_provider_entry(const RuntimeProviderConfigPartial& given) {
  RuntimeProviderConfig entry;
  entry.provider_brand = trim(given.provider_brand);
  entry.provider_protocol = trim(given.provider_protocol);
  entry.provider_id = trim(given.provider_id);
  entry.model_id = given.model_id;
  entry.model_name = trim(given.model_name);
  entry.base_url = given.base_url;
  entry.api_key = given.api_key;
  entry.provider_desc = given.provider_desc;
  entry.modalities_input = given.modalities_input.value_or("");
  entry.modalities_output = given.modalities_output.value_or("");
  complete_model(entry, given);
  return entry;
}

}  // namespace

Result<RuntimeProviderConfig> RuntimeProviderConfig::read_json(JsonView source) {
  TRY(const auto given, read_fields<RuntimeProviderConfigPartial>(source));
  return complete_provider_entry(given);
}

void complete_model(RuntimeProviderConfig& entry, const catalog::PartialModelParameters& given) {
  entry.model_id = is_blank(entry.model_id)
                       ? catalog::related_model_id(entry.model_name).value_or("")
                       : std::string(trim(entry.model_id));
  catalog::ModelParameters& parameters = entry;
  parameters = given.completed_from(catalog::parameters_of_model_id(entry.model_id));
  entry.window_given = given.context_window.has_value();
  for (std::string* modality : {&entry.modalities_input, &entry.modalities_output}) {
    *modality = non_blank(*modality).value_or(std::string(DEFAULT_MODALITY));
  }
}

Result<std::optional<double>> read_float_or_text(JsonView source) {
  if (!source.has_value()) return std::optional<double>();
  if (const auto number = source.number()) return number;
  if (!source.is_string()) return source.reject_type("a float or integer");
  if (const auto number = parse_number<double>(source.text())) return number;
  return source.reject(source.text().empty() ? "cannot parse float from empty string"
                                             : "invalid float literal");
}

bool is_usable(const RuntimeProviderConfig& entry) {
  return !is_blank(entry.provider_id) && !is_blank(entry.model_name);
}

std::optional<std::string> provider_entry_key(const RuntimeProviderConfig& entry) {
  if (!is_usable(entry)) return std::nullopt;
  return fmt::format("{}:{}", trim(entry.provider_id),
                     trim(is_blank(entry.model_id) ? entry.model_name : entry.model_id));
}

std::string effective_model_id(std::string_view model_id, std::string_view model_name) {
  if (!is_blank(model_id)) return std::string(trim(model_id));
  return catalog::related_model_id(model_name).value_or(to_lower(trim(model_name)));
}

std::string effective_model_id(const RuntimeProviderConfig& entry) {
  return effective_model_id(entry.model_id, entry.model_name);
}

const RuntimeProviderConfig* find_provider_config(std::span<const RuntimeProviderConfig> providers,
                                                  std::string_view provider_id,
                                                  std::string_view model_id) {
  const auto found = std::ranges::find_if(providers, [&](const RuntimeProviderConfig& entry) {
    return entry.provider_id == provider_id && is_usable(entry) &&
           effective_model_id(entry) == model_id;
  });
  return found == providers.end() ? nullptr : &*found;
}

}  // namespace zelvane::config
