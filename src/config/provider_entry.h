#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/fields.h"
#include "catalog/model_parameters.h"

namespace zelvane::config {

inline constexpr std::string_view DEFAULT_MODALITY = "Text";

// The keys of an entry, shared by its completed form and the form that a document gives.
template <class Self>
constexpr auto provider_entry_fields(auto parameter_fields) {
  return std::tuple_cat(
      std::tuple{field("provider_brand", &Self::provider_brand),
                 field("provider_protocol", &Self::provider_protocol),
                 field("provider_id", &Self::provider_id), field("model_id", &Self::model_id),
                 field("model_name", &Self::model_name), field("base_url", &Self::base_url),
                 field("api_key", &Self::api_key), field("provider_desc", &Self::provider_desc)},
      parameter_fields,
      std::tuple{field("modalities_input", &Self::modalities_input),
                 field("modalities_output", &Self::modalities_output)});
}

// One model of one provider that a session can use. Reading completes an entry from the model
// catalog and trims its texts, except `base_url`, `api_key` and `provider_desc`.
struct RuntimeProviderConfig : catalog::ModelParameters {
  std::string provider_brand;
  std::string provider_protocol;
  std::string provider_id;
  std::string model_id;    // Empty when none was given and the catalog does not know the name.
  std::string model_name;  // What the provider calls the model.
  std::string base_url;
  std::string api_key;
  std::string provider_desc;
  std::string modalities_input{DEFAULT_MODALITY};
  std::string modalities_output{DEFAULT_MODALITY};
  // Whether the user gave `context_window`, rather than the catalog. Not stored: it follows from
  // the stored entry.
  bool window_given = false;

  bool operator==(const RuntimeProviderConfig&) const = default;

  static Result<RuntimeProviderConfig> read_json(JsonView source);
  static constexpr auto fields() {
    return provider_entry_fields<RuntimeProviderConfig>(ModelParameters::fields());
  }
};

// Settles what concerns the entry's model: a blank `model_id` is looked up by the name, a parameter
// that is not `given` comes from the catalog, and a blank modality is the default one.
void complete_model(RuntimeProviderConfig& entry, const catalog::PartialModelParameters& given);

// A sampling value: a number, text that holds one, or null.
Result<std::optional<double>> read_float_or_text(JsonView source);

// Whether the entry has both a provider id and a model name.
bool is_usable(const RuntimeProviderConfig& entry);

// What identifies a usable entry in a list: "provider id:model id", or the model name without one.
std::optional<std::string> provider_entry_key(const RuntimeProviderConfig& entry);

// The id under which a choice of this model is stored: `model_id` unless it is blank, else the
// catalog's id for the name, else the name in lower case.
std::string effective_model_id(std::string_view model_id, std::string_view model_name);
std::string effective_model_id(const RuntimeProviderConfig& entry);

// The first usable entry with exactly this provider id and effective model id, or null.
const RuntimeProviderConfig* find_provider_config(std::span<const RuntimeProviderConfig> providers,
                                                  std::string_view provider_id,
                                                  std::string_view model_id);

}  // namespace zelvane::config
