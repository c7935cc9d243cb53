/*
 * Tests name lookup and document parsing in the model and provider catalogs. Lookup tests use the
 * built-in lists, so their expected values must follow a change of those lists. Parsing tests read
 * small TOML documents to show how entries are trimmed, merged or refused. Model names may differ
 * in case or carry a provider prefix, whereas provider ids are only trimmed.
 */
#include "catalog/models.h"
#include "catalog/providers.h"
#include "testing/expect.h"

namespace zelvane::catalog {
namespace {

using namespace testing;

TEST(ModelCatalog, ResolvesNames) {
  // An empty id means that the name must not match. A prefix before ":" or "/" is dropped, with
  // spaces around the colon allowed, but "OpenRouter:" and "mine-ENV:" show that capitals in a
  // colon prefix are refused. The first name ends in a no-break space, which is trimmed too.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  GPT-4o\u00a0", "gpt-4o"},
      {"openai/gpt-5.4-pro", "gpt-5.4"},
      {"MiniMax-M2", "minimax-m2"},  // Also the related name of a later model.
      {"MiniMax-M2-v2", "minimax-m2-v2"},
      {"openrouter : gpt-4o", "gpt-4o"},
      {"mine-env:claude-opus-4.5", "claude-opus-4.5"},
      {"claude-sonnet-4-5", "claude-sonnet-4.5"},  // As the service spells it.
      {"anthropic:claude-haiku-4-5", "claude-haiku-4.5"},
      {"OpenRouter:gpt-4o", ""},
      {"mine-ENV:gpt-4o", ""},
      {"openai:", ""},
      {":gpt-4o", ""},
      {" ", ""}};
  for (const auto& [name, id] : cases) {
    EXPECT_EQ(related_model_id(name).value_or(""), id) << name;
    // An unknown name still yields a configuration, recognisable by its empty model_id.
    EXPECT_EQ(model_config_for(name).model_id, id) << name;
  }
  // The exact lookup ignores case and outer spaces but does not drop a provider prefix.
  EXPECT_EQ(exact_model_config("openai/gpt-5.4"), nullptr);
  EXPECT_EQ(exact_model_config(" GPT-5.4 ")->context_window, 1048576);
}

TEST(ModelCatalog, GivesAnUnknownModelTheDefaults) {
  const LlmModelConfig model = model_config_for(" Qwen3:8B ");
  // The unknown name is trimmed but keeps its capitals. A blank one leaves the list empty.
  EXPECT_THAT(model.related_model_name_list, ElementsAre("Qwen3:8B"));
  // In field order: streaming, context window, input limit, output limit, temperature, top_p and
  // the two penalties.
  EXPECT_EQ(ModelParameters(model), (ModelParameters{true, 131072, 131072, 65536, 0, 1, 0, 0}));
  EXPECT_THAT(model_config_for(" ").related_model_name_list, IsEmpty());
  EXPECT_EQ(model.request_rules, RequestRules{});
  EXPECT_EQ(model_config_for("o4-mini").request_rules,
            (RequestRules{OutputLimitField::MaxCompletionTokens, false, false}));
  EXPECT_EQ(model_config_for("gemini-3-pro").request_rules,
            (RequestRules{.output_limit_field = OutputLimitField::MaxTokens,
                          .keeps_default_sampling = true}));
  EXPECT_EQ(model_config_for("gpt-4o").request_rules, (RequestRules{OutputLimitField::MaxTokens}));
}

TEST(ModelCatalog, KnowsTheFamilyOfAnIdThatItDoesNotList) {
  // An empty family means none. The version has to end where the pattern does: "gemini-3.1" and
  // "gemini-3-flash" belong to Gemini 3, but "gemini-30-pro" does not, and "gpt-50" is no GPT-5.
  // Prefixes such as "google/" and "models/" are ignored, as is case.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"gemini-3.1-pro-preview", "Gemini 3"},
      {"google/Gemini-3.5-Flash", "Gemini 3"},
      {"models/gemini-3-flash-preview", "Gemini 3"},
      {" gemini-3 ", "Gemini 3"},
      {"gemini-30-pro", ""},
      {"gemini-2.5-pro", ""},
      {"openai/gpt-5.5-mini", "OpenAI reasoning"},
      {"o5-mini", "OpenAI reasoning"},
      {"gpt-50", ""},
      {"x-ai/grok-5", "xAI reasoning"},
      {"grok-3", ""},
      {"", ""}};
  for (const auto& [id, family] : cases) {
    const ModelFamily* found = model_family_of(id);
    EXPECT_EQ(found ? found->name : "", family) << id;
  }
  EXPECT_TRUE(model_family_of("gemini-3.5-flash")->request_rules.keeps_default_sampling);
  // An id that the family lends to is not a model of the catalog: its window stays the default's.
  EXPECT_EQ(known_model("", "gemini-3.5-flash"), nullptr);
  EXPECT_EQ(context_window_for_model("gemini-3.5-flash"), model_defaults().context_window);
}

TEST(ModelCatalog, RefusesAFamilyWhosePatternIsNone) {
  // The parenthesis is never closed, so the pattern cannot be compiled. The message has to name
  // the family, so that the entry can be found.
  const auto catalog = parse_model_catalog(
      "[[llm_model_family]]\nfamily_name = 'broken'\nid_pattern = 'gemini-(3'\n", {});
  EXPECT_THAT(error_of(catalog).message(), HasSubstr("\"broken\" is not a pattern"));
}

TEST(ModelCatalog, DerivesTheChunkSizeFromTheOutputLimit) {
  // The default output limit of 65536 gives 78643, which is 1.2 times as much, rounded down.
  EXPECT_EQ(tool_chunk_size_for_model(std::nullopt), 78643);
  EXPECT_EQ(tool_chunk_size_for_model("gpt-5"), 153600);
  EXPECT_EQ(tool_chunk_size_for_model("anyone:gpt-4o"), 19660);
  // What follows the colon is not taken as a tag of gpt-4o, so this name gets the default size.
  EXPECT_EQ(tool_chunk_size_for_model("gpt-4o:latest"), 78643);
}

TEST(ModelCatalog, TidiesItsEntries) {
  // A blank model_id drops its entry even though a name is given, but an entry without the key
  // takes its id from model_name. "twice" and "TWICE" are one id, so two presets remain.
  const ModelCatalog catalog = must(parse_model_catalog(R"(llm_model_list = [
    { model_id = " ", model_name = "dropped" },
    { model_id = "twice", context_window = 1 },
    { model_id = "TWICE", context_window = 2, included_model_name_list = [" A ", "a", "", "Z"] },
    { model_name = " Z ", model_note = "  ", temperature = 1 },
  ])",
                                                        model_defaults()));

  ASSERT_EQ(catalog.presets_by_id.size(), 2);
  const LlmModelConfig& twice = catalog.presets_by_id.at("twice");
  // The later duplicate wins, and the output limit that it leaves out comes from the defaults.
  EXPECT_EQ(twice.context_window, 2);
  EXPECT_EQ(twice.output_max_tokens, 65536);
  // " A " is trimmed, "a" repeats it in another case, and the empty name is dropped.
  EXPECT_THAT(twice.related_model_name_list, ElementsAre("A", "Z"));
  const LlmModelConfig& named = catalog.presets_by_id.at("z");
  EXPECT_THAT(named.related_model_name_list, ElementsAre("Z"));
  EXPECT_EQ(named.model_note, std::nullopt);
  EXPECT_EQ(named.temperature, 1.0);
  EXPECT_EQ(catalog.name_index.at("a"), "twice");
  // "twice" lists "Z" as well, but the name leads to the entry whose own id it is.
  EXPECT_EQ(catalog.name_index.at("z"), "z");
}

TEST(ModelCatalog, NamesTheLineOfADefect) {
  // A float is refused for a whole number even when its fraction is zero. The last case repeats
  // the model_id that the document already sets.
  const std::pair<std::string, std::string> cases[] = {
      {"context_window = 131072.0", "expected u64"},
      {"context_window = -1", "expected u64"},
      {"top_p = 'high'", "expected int/float"},
      {"model_note = 2026-02-12", "not supported"},
      {"model_id = 'again'", "redefine"}};
  for (const auto& [line, problem] : cases) {
    const std::string document = "\n[[llm_model_list]]\nprovider_inc = ''\nmodel_id = 'm'\n" + line;
    const std::string message = error_of(parse_model_catalog(document, {})).message();
    EXPECT_THAT(message, HasSubstr(problem));
    EXPECT_THAT(message, HasSubstr("at line 5"));
  }
}

TEST(ProviderCatalog, MatchesIdsExactly) {
  EXPECT_EQ(provider_catalog_get(" anthropic\t")->base_url, "https://api.anthropic.com");
  // Outer spaces are forgiven, but neither other capitals nor a suffix such as "-env" is.
  for (const char* id : {"OpenAI", "openai-env", " "}) EXPECT_EQ(provider_catalog_get(id), nullptr);
}

TEST(ProviderCatalog, KeepsTheFirstPositionAndTheLastValuesOfAnId) {
  // The second "a" replaces the values of the first but stays at index 0. The entry without an id
  // is dropped, and the short array form gives an id and a protocol.
  const auto presets = must(parse_provider_catalog(R"(llm_provider_list = [
    { provider_id = " a ", provider_brand = "A1" },
    { provider_brand = "no id" },
    ["b", " OpenAI "],
    { provider_id = "a", provider_brand = " A2 ", provider_desc = " " },
  ])"));
  ASSERT_EQ(presets.size(), 2);
  // The blank description falls back to the trimmed brand of the later entry.
  EXPECT_EQ(presets[0].provider_desc, "A2");
  EXPECT_EQ(presets[1].provider_protocol, "OpenAI");
}

}  // namespace
}  // namespace zelvane::catalog
