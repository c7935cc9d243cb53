/*
 * Checks how configuration text becomes records and how secrets are hidden before a value is shown
 * or logged. Most tests walk a table that pairs an input with the value, the written JSON or the
 * part of an error message that it must give. The built-in document is read as it ships, while
 * small TOML documents and JSON texts probe aliases, defaults, completion from the model catalog
 * and refusals. Error texts are matched by a part or by their start, so wording around the quoted
 * piece may change freely.
 */
#include "base/record.h"
#include "config/builtin_config.h"
#include "config/masking.h"
#include "testing/expect.h"

namespace zelvane::config {
namespace {

using namespace testing;
using TextPair = std::pair<std::string_view, std::string_view>;

// Nine empty sections, with `core_edit` left out on purpose: a test can then give it under either
// of its names or show what its absence does.
constexpr std::string_view REQUIRED_SECTIONS =
    "[core_ls]\n[core_diagnostics]\n[core_grep]\n[core_fetch]\n[core_glob]\n[core_bash]\n"
    "[core_view]\n[core_write]\n[core_todo_write]\n";

// The fixed part ends with a line break, so `more` starts on a fresh line. A key placed before any
// header in `more` would land in `[core_todo_write]`.
Result<BuiltinConfig> parse_with_required_sections(std::string_view more) {
  return parse_builtin_config(fmt::format("{}{}", REQUIRED_SECTIONS, more));
}

TEST(BuiltinConfig, IsReadOnceAndOverridesTheCodeDefaults) {
  const auto config = must(builtin_config());
  // Compares the two handles, not their contents, so parsing the document anew on each call would
  // fail here.
  EXPECT_EQ(config, must(builtin_config()));
  EXPECT_EQ(config->zelvane_api->welcome_api, DEFAULT_WELCOME_API);
  // The code default is 100, so 1000 can only come from the document.
  EXPECT_EQ(config->core_ls.max_ls_files, 1000);
  EXPECT_EQ(config->core_ls.default_ignore, default_ls_ignore());
  EXPECT_THAT(config->core_bash.need_confirm_commands, ElementsAre("rm", "unlink", "mv"));
  // `curl` is in the code's default list; its absence shows that a list in the document replaces
  // the default instead of adding to it.
  EXPECT_THAT(config->core_bash.banned_commands, Not(Contains("curl")));
  EXPECT_THAT(config->core_bash.safe_read_only_commands,
              ::testing::IsSupersetOf(default_safe_read_only_commands()));
  // An empty list counts as given: without it the default, `evaluate`, would appear.
  EXPECT_THAT(config->core_browser.need_confirm_commands, IsEmpty());
  EXPECT_EQ(config->lsp.servers.size(), 1);
  EXPECT_EQ(config->session_compaction.sess_compress_target_history_utilization_ratio, 0.6F);
  EXPECT_EQ(config->session_compaction.sess_compress_target_tokens, 80000);
}

TEST(BuiltinConfig, HoldsEveryTextForTheModel) {
  const BuiltinConfig config = *must(builtin_config());
  int descriptions = 0;
  // `requires` picks the sections that have a `description` at compile time and skips the others.
  for_each_field<BuiltinConfig>([&](const auto& section) {
    if constexpr (requires { (config.*section.member).description; }) {
      ++descriptions;
      EXPECT_THAT((config.*section.member).description, StartsWith("[CORE SYSTEM] "));
      // The one-line defaults have no line ending, so this also catches a misspelt key.
      EXPECT_THAT((config.*section.member).description, EndsWith("\n")) << section.key;
    }
  });
  // Without this count the loop would also pass if it found no description at all. A new tool
  // section with a description changes the number.
  EXPECT_EQ(descriptions, 11);
  // Embedding the document must leave these characters alone.
  EXPECT_THAT(config.core_grep.description, HasSubstr(R"('import\s+.*\s+from')"));
  EXPECT_THAT(config.core_bash.description,
              HasSubstr("🤖 Generated with zelvane\nCo-Authored-By: "
                        "zelvane <noreply@zelvane.invalid>\n"));

  for (const auto& mode : {config.prompt_plan.value(), config.prompt_build.value()}) {
    EXPECT_TRUE(mode.enabled);
    for (const char* placeholder : {"{{CWD}}", "{{OS}}", "{{ARCH}}", "{{AGENT_MODE}}"}) {
      EXPECT_THAT(mode.prompt_template, HasSubstr(placeholder));
    }
  }
}

// `tool_kind` is no field of the edit tool and is ignored there, whereas `[session_compaction]`
// refuses an unknown key. The rest shows that a missing section takes its code defaults, but a
// missing prompt stays unset.
TEST(BuiltinConfig, TakesAliasesAndFillsInWhatIsLeftOut) {
  const BuiltinConfig config = must(parse_with_required_sections(R"(
    [tool_edit]
    tool_name = "edit"
    tool_kind = 42
    [mcp_servers]
    files = { command = "serve" }
    [[providers]]
    model_name = "gpt-5.2")"));
  EXPECT_EQ(config.core_edit.tool_name, "edit");
  EXPECT_THAT(config.core_browser.need_confirm_commands, ElementsAre("evaluate"));
  EXPECT_EQ(config.lsp.servers.size(), 2);
  EXPECT_FALSE(config.prompt_plan);
  EXPECT_EQ(config.mcp_servers.at("files").command, "serve");
  EXPECT_EQ(config.providers.at(0).context_window, 400000);
}

// Each case after the first starts with `[core_edit]`, so that the missing section does not hide
// the problem under test. Both names of one section together count as a duplicate, a single text
// is not taken as a list, and 4294967296 is one more than a u32 can hold.
TEST(BuiltinConfig, RefusesADefectiveDocument) {
  const TextPair cases[] = {
      {"", "missing field `core_edit`"},
      {"[core_edit]\n[tool_edit]", "duplicate field `core_edit`"},
      {"[core_edit]\n[core_browser]\nblocked_schemes = 'file'", "expected a sequence"},
      {"[core_edit]\n[[lsp.servers]]\nname = 'x'", "missing field `command`"},
      {"[core_edit]\n[session_compaction]\nenabled = true",
       "unknown field `enabled`, expected one of `sess_compress_enabled`, "},
      {"[core_edit]\n[session_compaction]\nsess_compress_target_tokens = 4294967296",
       "expected u32"}};
  for (const auto& [document, problem] : cases) {
    EXPECT_THAT(error_of(parse_with_required_sections(document)).message(), HasSubstr(problem));
  }
}

RuntimeProviderConfig entry_of(std::string_view json) {
  return must(read_json_text<RuntimeProviderConfig>(json));
}

// A name may carry a prefix such as `openai/` and still be found, but an id that was given is
// kept, so `openai/gpt-5.4` as the id gets the default window of 131072. A window of 0 stands as
// given, while null counts as left out. The array form fills the fields by position, with the
// model name fifth.
TEST(ProviderEntry, IsCompletedFromTheCatalog) {
  const struct {
    std::string_view json;
    std::string_view model_id;
    std::uint64_t context_window;
  } cases[] = {
      {R"({})", "", 131072},
      {R"({"model_name": "openai/gpt-5.4"})", "gpt-5.4", 1048576},
      {R"({"model_id": " GPT-5.4 "})", "GPT-5.4", 1048576},
      {R"({"model_id": "openai/gpt-5.4", "model_name": "gpt-5.4"})", "openai/gpt-5.4", 131072},
      {R"({"model_name": "gpt-5.2", "context_window": 0})", "gpt-5.2", 0},
      {R"({"model_name": "gpt-5.2", "context_window": null})", "gpt-5.2", 400000},
      {R"(["OpenAI", "OpenAI", "openai", "", "gpt-5.2"])", "gpt-5.2", 400000}};
  for (const auto& [json, model_id, context_window] : cases) {
    EXPECT_EQ(entry_of(json).model_id, model_id) << json;
    EXPECT_EQ(entry_of(json).context_window, context_window) << json;
  }

  // The catalog does not know `Mine`, so `model_id` stays empty: the key falls back to the trimmed
  // name with its case kept, the effective id to `mine`.
  const auto entry = entry_of(R"({"provider_id": " p ", "model_name": " Mine ", "api_key": " k ",
                                  "temperature": "+0.7", "top_p": 0, "modalities_input": " "})");
  EXPECT_EQ(provider_entry_key(entry), "p:Mine");
  EXPECT_EQ(effective_model_id(entry), "mine");
  EXPECT_EQ(entry.api_key, " k ");
  EXPECT_EQ(entry.temperature, 0.7);
  EXPECT_EQ(entry.top_p, 0);
  EXPECT_EQ(entry.modalities_input, "Text");
}

// Only sampling values may come as text, and that text is not trimmed. A repeated key is refused
// even if its first value is null.
TEST(ProviderEntry, RefusesValuesOfTheWrongKind) {
  const TextPair cases[] = {{R"({"api_key": null})", "expected a string"},
                            {R"({"context_window": "8192"})", "expected u64"},
                            {R"({"context_window": -1})", "invalid value: integer `-1`"},
                            {R"({"top_p": ""})", "cannot parse float from empty string"},
                            {R"({"top_p": " 0.7"})", "invalid float literal"},
                            {R"({"top_p": true})", "expected a float or integer"},
                            {R"({"top_p": null, "top_p": 1})", "duplicate field `top_p`"},
                            {R"("openai")", "expected struct RuntimeProviderConfigPartial"}};
  for (const auto& [json, problem] : cases) {
    EXPECT_THAT(error_of(read_json_text<RuntimeProviderConfig>(json)).message(),
                HasSubstr(problem));
  }
}

// The command form is tried before the URL form, so an object with both keys becomes a command
// server. In an object, a type that does not suit the form, or is repeated, is dropped; in an
// array it decides, as `sse` does in the last case. A number picks a type by its index: 1 gives
// `streamableHttp`.
TEST(McpServer, TakesTheFirstFormThatFits) {
  const std::string stdio = R"("mcp_desc":null,"enabled":true,"command":"x","args":[],"env":{}})";
  const std::string url = R"("mcp_desc":null,"enabled":true,"mcp_url":"u","headers":{}})";
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"command": "x", "mcp_url": "u", "extra": 1})", "{" + stdio},
      {R"({"type": "stdio", "command": "x"})", R"({"type":"stdio",)" + stdio},
      {R"({"type": "sse", "command": "x"})", "{" + stdio},
      {R"({"type": "stdio", "type": "stdio", "command": "x"})", "{" + stdio},
      {R"({"type": "stdio", "mcp_url": "u"})", "{" + url},
      {R"({"type": 3, "mcp_url": "u", "command": 1})", "{" + url},
      {R"({"type": 1, "mcp_url": "u"})", R"({"type":"streamableHttp",)" + url},
      {R"(["sse", null, true, "u"])", R"({"type":"sse",)" + url}};
  for (const auto& [json, written] : cases) {
    EXPECT_EQ(write_json_text(must(read_json_text<McpServerConfig>(json))), written) << json;
  }
  // The written text can omit the type, so the default is checked on the field itself.
  EXPECT_EQ(must(read_json_text<McpServerConfig>(R"({"mcp_url": "u"})")).type,
            McpTransportKind::Sse);

  for (const char* json :
       {R"({"type": "stdio"})", R"({"command": "x", "enabled": "false"})",
        R"({"command": "x", "env": {"A": 1}})", R"([null, true, "x"])",
        R"({"command": "x", "command": "y"})", R"(["stdio", null, true])", "7"}) {
    EXPECT_THAT(error_of(read_json_text<McpServerConfig>(json)).message(),
                StartsWith("data did not match any variant of untagged enum McpServerConfig"));
  }
}

// Case and outer blanks do not matter. `key` must stand as a word of its own, as in `ssh_key`, or
// else `monkey` and `keyboard` would be masked too.
TEST(Masking, KnowsTheNamesOfSecrets) {
  for (const char* key : {" TOKEN ", "ssh_key", "X-API-Key", "x-goog-api-key", "key", "X-ApiKey",
                          "Proxy-Authorization", "Set-Cookie", "DB_PASSWORD_FILE"}) {
    EXPECT_TRUE(is_secret_key(key)) << key;
  }
  for (const char* key : {" ", "PATH", "monkey", "keyboard"}) {
    EXPECT_FALSE(is_secret_key(key)) << key;
  }
}

// Eight characters are hidden whole; from nine on, the first and last four show. Cyrillic letters
// take two bytes each in UTF-8, so counting bytes would reveal parts of the eight-letter value.
TEST(Masking, CountsCharacters) {
  const TextPair cases[] = {
      {" ", ""}, {"абвгдежз", "***"}, {" abcdefghi ", "abcd***fghi"}, {"абвгдежзи", "абвг***ежзи"}};
  for (const auto& [value, shown] : cases) EXPECT_EQ(mask_secret_value(value), shown);
}

// The log form also hides the user name and every query value that is not empty. The last `@`
// before the path ends the password, so `p@ss` is hidden whole. A fragment counts as part of the
// last value: `abcd=efghij#k` keeps `abcd` and `ij#k`.
TEST(Masking, HidesTheSecretsInAUrl) {
  const std::array<std::string_view, 3> cases[] = {
      // The URL, as it is shown, and as it is logged.
      {" http://h:80/a@b ", "http://h:80/a@b", "http://h:80/a@b"},
      {"http://h?", "http://h?", "http://h?"},
      {"http://h?a=1&&token&key=&", "http://h?a=1&token=***&key=", "http://h?a=***&token=***&key="},
      {"http://h?key=abcd=efghij#k", "http://h?key=abcd***ij#k", "http://h?key=abcd***ij#k"},
      {"http://me:p@ss@h:80/?opaque", "http://me:***@h:80/?opaque", "http://***@h:80/?***"},
      {"http://me@h:80", "http://me@h:80", "http://***@h:80"},
      {"me:pass@h", "me:***@h", "***@h"}};
  for (const auto& [url, shown, logged] : cases) {
    EXPECT_EQ(mask_url_query_secrets(url), shown);
    EXPECT_EQ(mask_url_for_log(url), logged);
  }
}

}  // namespace
}  // namespace zelvane::config
