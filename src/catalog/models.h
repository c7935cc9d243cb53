#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "catalog/model_parameters.h"

namespace re2 {
class RE2;
}

// What the engine knows in advance about language models. The built-in catalog is read on first
// use and never changes, so everything here is thread-safe and references into it stay valid.
// Names are trimmed and matched without regard to case.
namespace zelvane::catalog {

// The member of an OpenAI-protocol request that holds its output limit.
enum class OutputLimitField { MaxTokens, MaxCompletionTokens };
constexpr auto enum_names(OutputLimitField) {
  return std::to_array<std::string_view>({"max_tokens", "max_completion_tokens"});
}

// What a model's service accepts in a request, wherever the model is served.
struct RequestRules {
  // Not known for a model that the catalog does not know.
  std::optional<OutputLimitField> output_limit_field;
  // False for a model that takes no temperature or top_p but its own default.
  bool takes_sampling = true;
  // False for a model that refuses frequency_penalty and presence_penalty, whatever their value.
  bool takes_penalties = true;
  // True for a model whose maker asks that its sampling stay at the service's default: it is sent
  // only a value that the user chose.
  bool keeps_default_sampling = false;

  bool operator==(const RequestRules&) const = default;
};

struct LlmModelConfig : ModelParameters {
  std::string model_id;  // Lower case; empty for a model that the catalog does not know.
  std::vector<std::string> related_model_name_list;
  std::optional<std::string> model_note;
  std::optional<std::string> provider_inc;
  RequestRules request_rules;
};

// Models that share what their service takes in a request, known by the form of their ids, so
// that an id which the catalog does not list (a new release, a preview) is sent as its line of
// models wants.
struct ModelFamily {
  std::string name;
  // Matches the whole id, lower case, without a vendor's prefix such as "google/" or "models/".
  std::shared_ptr<const re2::RE2> id_pattern;
  RequestRules request_rules;
};

struct ModelCatalog {
  std::map<std::string, LlmModelConfig, std::less<>> presets_by_id;
  // From every id and lower-cased related name to the id it stands for.
  std::map<std::string, std::string, std::less<>> name_index;
  // In the order of the document; the first that matches an id is its family.
  std::vector<ModelFamily> families;
};

// Reads a document in the form of ConfigModels.toml.
Result<ModelCatalog> parse_model_catalog(std::string_view document,
                                         const ModelParameters& defaults);

const ModelCatalog& model_catalog();
// The parameters of a model that the catalog does not know.
const ModelParameters& model_defaults();

// The model with this id, or null. Related names are not consulted.
const LlmModelConfig* exact_model_config(std::string_view model_id);
// The parameters of the model with this id, else the defaults.
const ModelParameters& parameters_of_model_id(std::string_view model_id);

// The family of the model with this id or name, or null. What precedes its last "/" is a
// vendor's prefix, and left out.
const ModelFamily* model_family_of(std::string_view model);

// The id that an id, a related name or "provider:name" stands for. The provider must be a preset's
// or an environment provider's, because a colon also occurs inside names such as "qwen3:8b".
std::optional<std::string> related_model_id(std::string_view name);

// The model with this id when it is not blank, else the one that `name` stands for; null when the
// catalog knows neither.
const LlmModelConfig* known_model(std::string_view model_id, std::string_view name);

// The context window of the model with this id, spelt exactly and optionally after "provider:";
// the defaults' for any other name.
std::uint64_t context_window_for_model(std::string_view model);

// The defaults, with `name` as the only related name.
LlmModelConfig default_model_config(std::string_view name);
// The model that `name` stands for, else `default_model_config(name)`.
LlmModelConfig model_config_for(std::string_view name);

// The most characters that one tool call written by the model may hold; at least 1. Whatever
// precedes the name's first colon is dropped.
std::uint64_t tool_chunk_size_for_model(std::optional<std::string_view> name);

}  // namespace zelvane::catalog
