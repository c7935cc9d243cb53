/*
 * Parses the two TOML texts built into the program, one of default parameters and one of models
 * and families, and answers lookups by id, related name or form of id. A name goes through
 * name_index to an id, and the id through presets_by_id to its entry; the keys of both maps are
 * trimmed and lower-cased. Entries are completed from the defaults while they are parsed, so
 * model_catalog calls model_defaults first, and model_defaults must not call back. A name of the
 * form "provider:model" may also consult the provider catalog.
 */
#include "catalog/models.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "base/toml.h"
#include "catalog/built_in.h"
#include "catalog/providers.h"

namespace zelvane::catalog {
namespace {

constexpr char DEFAULTS_DOCUMENT[] =
#include "catalog/ConfigDefault.toml.inc"
    ;

constexpr char MODELS_DOCUMENT[] =
#include "catalog/ConfigModels.toml.inc"
    ;

Result<std::optional<double>> read_sampling_value(JsonView source) {
  if (const auto number = source.number()) return number;
  return source.reject(fmt::format("expected int/float, got {}", source.dump()));
}

// An entry before the defaults are filled in. Unlike a family's, its output_limit_field is not
// optional, so a listed model that leaves it out gets MaxTokens, not an unknown field.
struct LlmModelConfigPartial : PartialModelParameters {
  std::optional<std::string> model_id;
  std::string model_name;  // Stands in for an absent `model_id`.
  std::vector<std::string> related_model_name_list;
  std::string model_note;
  std::string provider_inc;
  OutputLimitField output_limit_field = OutputLimitField::MaxTokens;
  bool takes_sampling = true;
  bool takes_penalties = true;
  bool keeps_default_sampling = false;

  static constexpr std::string_view NAME = "LlmModelConfigPartial";
  static constexpr auto fields() {
    using Self = LlmModelConfigPartial;
    return std::tuple_cat(
        std::tuple{field("model_id", &Self::model_id), field("model_name", &Self::model_name),
                   field("related_model_name_list", &Self::related_model_name_list)
                       .alias("included_model_name_list"),
                   field("model_note", &Self::model_note),
                   field("provider_inc", &Self::provider_inc)},
        parameter_fields(read_sampling_value),
        std::tuple{field("output_limit_field", &Self::output_limit_field),
                   field("takes_sampling", &Self::takes_sampling),
                   field("takes_penalties", &Self::takes_penalties),
                   field("keeps_default_sampling", &Self::keeps_default_sampling)});
  }
};

// A family as the document gives it: a name, a pattern of ids and the rules of its requests. An
// output field that it leaves out stays unknown, so the host decides it.
struct ModelFamilyEntry : RequestRules {
  std::string family_name;
  std::string id_pattern;

  static constexpr std::string_view NAME = "ModelFamilyEntry";
  static constexpr auto fields() {
    using Self = ModelFamilyEntry;
    using Rules = RequestRules;
    return std::tuple{field("family_name", &Self::family_name).required(),
                      field("id_pattern", &Self::id_pattern).required(),
                      field("output_limit_field", &Rules::output_limit_field),
                      field("takes_sampling", &Rules::takes_sampling),
                      field("takes_penalties", &Rules::takes_penalties),
                      field("keeps_default_sampling", &Rules::keeps_default_sampling)};
  }
};

struct ConfigModelsToml {
  std::vector<LlmModelConfigPartial> llm_model_list;
  std::vector<ModelFamilyEntry> llm_model_family;

  static constexpr auto fields() {
    return std::tuple{field("llm_model_list", &ConfigModelsToml::llm_model_list),
                      field("llm_model_family", &ConfigModelsToml::llm_model_family)};
  }
};

struct ConfigDefaultToml {
  ModelParameters llm_model_default;

  static constexpr auto fields() {
    return std::tuple{field("llm_model_default", &ConfigDefaultToml::llm_model_default).required()};
  }
};

// The keys of both maps are already in this form, so whatever is inserted must be trimmed and
// lower-cased too: " GPT-X " is sought as "gpt-x".
std::string lookup_key(std::string_view name) { return to_lower(trim(name)); }

template <class Map>
const typename Map::mapped_type* look_up(const Map& table, std::string_view name) {
  const auto found = table.find(lookup_key(name));
  return found == table.end() ? nullptr : &found->second;
}

// Keeps the first spelling of each name, trimmed but in its own case, and drops blanks: {"GPT-X",
// " gpt-x ", ""} gives {"GPT-X"}.
std::vector<std::string> distinct_names(const std::vector<std::string>& names) {
  std::vector<std::string> distinct;
  std::set<std::string> seen;
  for (const std::string& name : names) {
    if (!is_blank(name) && seen.insert(lookup_key(name)).second) distinct.emplace_back(trim(name));
  }
  return distinct;
}

LlmModelConfig model_from_entry(const LlmModelConfigPartial& entry,
                                const ModelParameters& defaults) {
  // Only an absent model_id falls back to model_name; one written as blank gives an empty id, and
  // parse_model_catalog then skips the entry.
  const std::string_view written_id = trim(entry.model_id ? *entry.model_id : entry.model_name);
  std::vector<std::string> names = distinct_names(entry.related_model_name_list);
  if (names.empty()) names.emplace_back(written_id);
  return {entry.completed_from(defaults),
          to_lower(written_id),
          std::move(names),
          non_blank(entry.model_note),
          non_blank(entry.provider_inc),
          {.output_limit_field = entry.output_limit_field,
           .takes_sampling = entry.takes_sampling,
           .takes_penalties = entry.takes_penalties,
           .keeps_default_sampling = entry.keeps_default_sampling}};
}

Result<ModelFamily> family_from_entry(const ModelFamilyEntry& entry) {
  RE2::Options options;
  // RE2 would otherwise log a bad pattern itself; here the error travels in the Result and makes
  // parse_model_catalog fail for the whole document.
  options.set_log_errors(false);
  auto pattern = std::make_shared<const RE2>(entry.id_pattern, options);
  if (!pattern->ok()) {
    return fail("The id pattern of the model family \"{}\" is not a pattern: {}", entry.family_name,
                pattern->error());
  }
  return ModelFamily{entry.family_name, std::move(pattern), RequestRules(entry)};
}

// The part of "provider:model" after the colon, when what precedes it is a provider's id.
std::optional<std::string_view> without_provider(std::string_view name) {
  // Only the first colon splits, so "acme-env:qwen3:8b" gives "qwen3:8b". Provider ids are
  // compared with their case, unlike model names.
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view provider = trim(name.substr(0, colon));
  if (!provider.ends_with(ENV_PROVIDER_SUFFIX) && !provider_catalog_get(provider)) {
    return std::nullopt;
  }
  return name.substr(colon + 1);
}

}  // namespace

Result<ModelCatalog> parse_model_catalog(std::string_view document,
                                         const ModelParameters& defaults) {
  TRY(const auto content, read_toml_text<ConfigModelsToml>(document));
  ModelCatalog catalog;
  std::vector<std::string> ids;
  for (const auto& entry : content.llm_model_list) {
    LlmModelConfig model = model_from_entry(entry, defaults);
    if (model.model_id.empty()) continue;
    const std::string& id = ids.emplace_back(model.model_id);
    catalog.name_index.emplace(id, id);
    // When an id occurs twice, the later entry replaces the earlier one whole. The id is then in
    // `ids` twice, which only repeats emplace calls that change nothing.
    catalog.presets_by_id.insert_or_assign(id, std::move(model));
  }
  for (const ModelFamilyEntry& entry : content.llm_model_family) {
    TRY(ModelFamily family, family_from_entry(entry));
    catalog.families.push_back(std::move(family));
  }
  // Only now, so that no model's related name can take another model's id.
  for (const std::string& id : ids) {
    for (const std::string& name : catalog.presets_by_id[id].related_model_name_list) {
      // An existing key is left alone: of two models that claim one related name, the one whose id
      // came first in the document keeps it.
      catalog.name_index.emplace(to_lower(name), id);
    }
  }
  return catalog;
}

const ModelCatalog& model_catalog() {
  // The inner call completes the defaults' own static before the models are parsed. A local static
  // is initialized once, even when several threads arrive together.
  static const auto& catalog =
      keep_built_in("ConfigModels.toml", parse_model_catalog(MODELS_DOCUMENT, model_defaults()));
  return catalog;
}

const ModelParameters& model_defaults() {
  static const auto& content =
      keep_built_in("ConfigDefault.toml", read_toml_text<ConfigDefaultToml>(DEFAULTS_DOCUMENT));
  return content.llm_model_default;
}

const LlmModelConfig* exact_model_config(std::string_view model_id) {
  return look_up(model_catalog().presets_by_id, model_id);
}

const ModelParameters& parameters_of_model_id(std::string_view model_id) {
  const ModelParameters* known = exact_model_config(model_id);
  return known ? *known : model_defaults();
}

const ModelFamily* model_family_of(std::string_view model) {
  // Without a slash rfind gives npos, and npos + 1 is 0, so the whole name is kept.
  // "google/Gemini-X" becomes "gemini-x", which is the text that the patterns must match in full.
  const std::string id = lookup_key(model.substr(model.rfind('/') + 1));
  const auto& families = model_catalog().families;
  const auto found = std::ranges::find_if(
      families, [&](const ModelFamily& family) { return RE2::FullMatch(id, *family.id_pattern); });
  return found == families.end() ? nullptr : &*found;
}

std::optional<std::string> related_model_id(std::string_view name) {
  const auto& index = model_catalog().name_index;
  // The whole name is tried before any split, so a listed name that holds a colon wins over its
  // reading as provider and model.
  if (const std::string* id = look_up(index, name)) return *id;
  const auto model = without_provider(name);
  if (const std::string* id = model ? look_up(index, *model) : nullptr) return *id;
  return std::nullopt;
}

const LlmModelConfig* known_model(std::string_view model_id, std::string_view name) {
  // A non-blank id decides alone: when it is unknown the answer is null, and `name` is not tried.
  if (!is_blank(model_id)) return exact_model_config(model_id);
  const auto id = related_model_id(name);
  return id ? exact_model_config(*id) : nullptr;
}

std::uint64_t context_window_for_model(std::string_view model) {
  if (const std::size_t colon = model.find(':'); colon != std::string_view::npos) {
    model.remove_prefix(colon + 1);
  }
  const LlmModelConfig* known = exact_model_config(model);
  // The lookup ignores case and outer spaces, so this comparison is what demands the exact
  // spelling: "GPT-X" finds "gpt-x" but still gets the default window.
  return known && known->model_id == model ? known->context_window
                                           : model_defaults().context_window;
}

LlmModelConfig default_model_config(std::string_view name) {
  // Fills in only the parameters: model_id stays empty and the output field of request_rules
  // unknown, as for any model outside the catalog.
  LlmModelConfig model{model_defaults()};
  if (!is_blank(name)) model.related_model_name_list.emplace_back(trim(name));
  return model;
}

LlmModelConfig model_config_for(std::string_view name) {
  const auto id = related_model_id(name);
  // Each value in name_index is also a key of presets_by_id, so a resolved id has an entry to
  // dereference.
  return id ? *exact_model_config(*id) : default_model_config(name);
}

std::uint64_t tool_chunk_size_for_model(std::optional<std::string_view> name) {
  constexpr double CHARS_PER_OUTPUT_TOKEN = 1.2;
  // Without a colon, npos + 1 is the start of the name.
  const std::uint64_t output_limit =
      name ? model_config_for(name->substr(name->find(':') + 1)).output_max_tokens
           : model_defaults().output_max_tokens;
  // TOML's integers are signed, so the product always fits.
  const double size = static_cast<double>(output_limit) * CHARS_PER_OUTPUT_TOKEN;
  // The cast drops the fraction: a limit of 8192 gives 9830.4 and so 9830. A limit of 0 gives 0,
  // which max raises to 1.
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(size));
}

}  // namespace zelvane::catalog
