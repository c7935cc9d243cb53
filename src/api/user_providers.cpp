/*
 * Lists, saves and deletes the model providers of the user configuration file. Loading turns each
 * stored JSON entry into a runtime entry, completes it from the catalogs and copies it into a
 * record for the form. Saving goes the other way, and pairs each entry with what loading would
 * fill in by itself, before all pairs go to the configuration code in one call. Deleting first
 * makes sure that the entry is not the chosen default.
 */
#include "api/user_providers.h"

#include <algorithm>

#include "base/json.h"
#include "base/json_view.h"
#include "base/log.h"
#include "base/text.h"
#include "catalog/providers.h"
#include "config/app_config.h"
#include "config/config_files.h"
#include "config/paths.h"
#include "config/user_file_editing.h"

namespace zelvane::api {
namespace {

using config::RuntimeProviderConfig;

// Trims the texts that describe the provider, and takes the blank ones from its preset.
void complete_from_preset(RuntimeProviderConfig& entry) {
  // An id that the catalog does not know gives a null pointer. A default-constructed preset then
  // stands in, so that the lines below need no second case.
  const auto* known = catalog::provider_catalog_get(entry.provider_id);
  const catalog::LlmProviderConfig preset = known ? *known : catalog::LlmProviderConfig();
  entry.provider_brand = non_blank(entry.provider_brand).value_or(preset.provider_brand);
  entry.provider_protocol = non_blank(entry.provider_protocol).value_or(preset.provider_protocol);
  entry.base_url = non_blank(entry.base_url).value_or(preset.base_url);
  entry.provider_desc = non_blank(entry.provider_desc).value_or(preset.provider_desc);
}

catalog::PartialModelParameters stored_parameters(JsonView stored) {
  // A count that does not fit 32 bits is treated as missing, not cut down: 4294967295 is kept,
  // while 4294967296, which would wrap to 0, is dropped.
  const auto count = [&](std::string_view key) {
    const auto value = stored[key].uint64();
    return value && std::in_range<std::uint32_t>(*value) ? value : std::nullopt;
  };
  // A value that cannot be read and one that is absent both end up as no value, so one bad number
  // does not fail the whole entry.
  const auto sampling = [&](std::string_view key) {
    return config::read_float_or_text(stored[key]).value_or(std::nullopt);
  };
  return {.is_stream_enable = stored["is_stream_enable"].boolean(),
          .context_window = count("context_window"),
          .input_max_tokens = count("input_max_tokens"),
          .output_max_tokens = count("output_max_tokens"),
          .temperature = sampling("temperature"),
          .top_p = sampling("top_p"),
          .frequency_penalty = sampling("frequency_penalty"),
          .presence_penalty = sampling("presence_penalty")};
}

RuntimeProviderConfig entry_from_stored(JsonView stored) {
  RuntimeProviderConfig entry;
  // Copies just the members that are strings, each from the JSON key of the same field; other
  // types are skipped at compile time. A new string field is therefore picked up without a change
  // here, while a new number also needs a line in `stored_parameters`.
  for_each_field<RuntimeProviderConfig>([&]<class Owner, class Value>(Field<Owner, Value> each) {
    if constexpr (std::is_same_v<Value, std::string>) entry.*each.member = stored[each.key].text();
  });
  config::complete_model(entry, stored_parameters(stored));
  complete_from_preset(entry);
  return entry;
}

// Blank texts become absent values where the record's member is optional, such as the protocol and
// the model id. The other texts are copied as they are, so they may be empty.
CoreUserProviderConfig record_from_entry(const RuntimeProviderConfig& entry) {
  CoreUserProviderConfig record{CoreModelParameters::from(entry)};
  record.provider_brand = entry.provider_brand;
  record.provider_protocol = non_blank(entry.provider_protocol);
  record.provider_id = entry.provider_id;
  record.model_id = non_blank(entry.model_id);
  record.model_name = entry.model_name;
  record.base_url = entry.base_url;
  record.api_key = entry.api_key;
  record.provider_desc = non_blank(entry.provider_desc);
  record.modalities_input = entry.modalities_input;
  record.modalities_output = entry.modalities_output;
  return record;
}

RuntimeProviderConfig entry_from_record(const CoreUserProviderConfig& record) {
  RuntimeProviderConfig entry;
  entry.provider_brand = record.provider_brand;
  entry.provider_protocol = record.provider_protocol.value_or("");
  entry.provider_id = trim(record.provider_id);
  // A record without a model id gets the one that its name leads to, so the saved entry has an
  // explicit id.
  entry.model_id = config::effective_model_id(record.model_id.value_or(""), record.model_name);
  entry.model_name = trim(record.model_name);
  entry.base_url = record.base_url;
  entry.api_key = record.api_key;
  entry.provider_desc = record.provider_desc.value_or("");
  config::complete_model(entry, record.given());
  complete_from_preset(entry);
  // Set after the completion steps, so that what the record gives wins over anything they put
  // there. Only presence is tested, so a given empty text also replaces the value.
  if (record.modalities_input) entry.modalities_input = *record.modalities_input;
  if (record.modalities_output) entry.modalities_output = *record.modalities_output;
  return entry;
}

// What the engine's loading fills in for an entry that names only this provider, model and model
// id: the parameters of the model that the id names, from the catalog, and the id that the name
// alone leads to. The names are the file's own, not filled in; and so are the preset's texts, which
// only the listing of the entries fills in.
RuntimeProviderConfig filled_in_for(const RuntimeProviderConfig& entry) {
  // Holds nothing but the three names, so anything else in the entry read back was filled in by
  // the reading itself.
  const Json named = {{"provider_id", entry.provider_id},
                      {"model_name", entry.model_name},
                      {"model_id", entry.model_id}};
  JsonDocument document;
  auto filled_in = RuntimeProviderConfig::read_json(document.parse_or_missing(dump_json(named)));
  // If even the bare names cannot be read, an empty entry is returned, which claims that nothing
  // is filled in.
  if (!filled_in) return {};
  // A save gives every entry the id that it goes by, which is the name's where the file has none.
  filled_in->model_id = config::effective_model_id(std::string_view(), entry.model_name);
  filled_in->provider_id.clear();
  filled_in->model_name.clear();
  return std::move(*filled_in);
}

bool is_chosen(const RuntimeProviderConfig& entry, std::string_view provider_id,
               std::string_view model_id) {
  // Compares the id that the entry goes by, so an entry without a model id of its own can still
  // match through its name. Letter case is ignored, and blanks around the chosen ids do not count.
  // A default provider that is not set arrives as empty text and matches only an entry whose own
  // provider id is empty.
  return equals_ignore_ascii_case(entry.provider_id, trim(provider_id)) &&
         equals_ignore_ascii_case(config::effective_model_id(entry), trim(model_id));
}

// The file is read as plain JSON, so that a choice counts even where loading refuses the file.
bool is_chosen_in_runtime_file(const RuntimeProviderConfig& entry, const Environment& environment) {
  JsonDocument document;
  // A file that cannot be read becomes empty text and is not reported as an error. `document` and
  // `text` are declared before `stored`, which is only a view, and so outlive it.
  const std::string text = read_text_file(config::runtime_config_path(environment)).value_or("");
  const JsonView stored = document.parse_or_missing(text);
  return is_chosen(entry, stored["default_provider_id"].text(), stored["default_model_id"].text());
}

// Succeeds when the entry may be deleted. The choice is checked twice, first against the loaded
// configuration and then against the raw runtime file, and either match refuses.
Result<void> refuse_if_default(std::string_view provider_id, std::string_view model_name,
                               const Environment& environment) {
  TRY(const auto loaded, config::load_config(environment).prefixed(config::LOAD_FAILURE));
  // The entry is looked up by provider and model name, as the caller gives them, because the model
  // id needed for the check is known only from the entry found.
  const auto entry = std::ranges::find_if(loaded.providers, [&](const auto& each) {
    return equals_ignore_ascii_case(each.provider_id, provider_id) &&
           equals_ignore_ascii_case(each.model_name, model_name);
  });
  // An entry that is not in the loaded configuration cannot be its default, so this is no failure
  // and the caller goes on to the removal.
  if (entry == loaded.providers.end()) return {};
  if (is_chosen(*entry, loaded.runtime.default_provider_id.value_or(""),
                loaded.runtime.default_model_id.value_or(""))) {
    return fail("Cannot delete the current or default model");
  }
  if (is_chosen_in_runtime_file(*entry, environment)) {
    return fail("Cannot delete the current or default model (raw id check)");
  }
  return {};
}

}  // namespace

Result<std::vector<CoreUserProviderConfig>> load_user_providers(const Context& context) {
  TRY(const auto text, config::read_user_config_text(context.environment()));
  // With no text to read, an empty object stands in, and the result is an empty list instead of an
  // error.
  const std::string source = text.value_or("{}");
  JsonDocument document;
  const auto root = document.parse(source);
  // Text that is not valid JSON fails the whole load, unlike a single bad value, which only counts
  // as missing.
  if (!root) {
    return fail(
        config::parse_failure(source, root.error()).prefixed(config::USER_FILE_PARSE_FAILURE));
  }
  std::vector<CoreUserProviderConfig> records;
  for (const JsonView stored : (*root)["providers"].elements()) {
    const RuntimeProviderConfig entry = entry_from_stored(stored);
    // Provider id and model name together identify an entry for deletion, so one that lacks either
    // is left out of the list. The file itself is not changed.
    if (entry.provider_id.empty() || entry.model_name.empty()) continue;
    records.push_back(record_from_entry(entry));
  }
  return records;
}

Result<void> save_user_providers(const std::vector<CoreUserProviderConfig>& records,
                                 const Context& context) {
  std::vector<config::ProviderSave> saves;
  for (const CoreUserProviderConfig& record : records) {
    // A key that came from the environment is never written to a file.
    if (trim(record.provider_id).ends_with(catalog::ENV_PROVIDER_SUFFIX)) continue;
    RuntimeProviderConfig entry = entry_from_record(record);
    // Must come before the next line, which moves `entry` away.
    RuntimeProviderConfig filled_in = filled_in_for(entry);
    saves.push_back({std::move(entry), std::move(filled_in)});
  }
  return config::store_providers(saves, context.environment());
}

Result<void> delete_user_provider(const std::string& provider_id, const std::string& model_name,
                                  const Context& context) {
  const std::string_view provider = trim(provider_id);
  const std::string_view model = trim(model_name);
  // A blank provider or model names no entry; the call then succeeds without touching the file.
  if (provider.empty() || model.empty()) return {};
  log::info("delete_user_provider attempt: deleting {}:{}", provider, model);
  // A refusal or a failed load returns from here, before anything is removed.
  TRY(refuse_if_default(provider, model, context.environment()));
  return config::remove_provider(provider, model, context.environment());
}

}  // namespace zelvane::api
