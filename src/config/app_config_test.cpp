/*
 * Runs loads and changes of the configuration against real files in a sandbox. A test writes the
 * user file, the runtime file or variables, calls `load_config` or a setter, and then compares the
 * returned settings with what the runtime file holds. Where a save must not happen, the file's
 * inode number is compared as well, because a save of the same bytes would leave the content
 * alike.
 */
#include "config/app_config.h"

#include <sys/stat.h>

#include <thread>

#include "config/config_files.h"
#include "config/paths.h"
#include "testing/expect.h"
#include "testing/sandbox.h"

namespace zelvane::config {
namespace {

using namespace testing;

// The second model is written `My-Model` here and `my-model` in `SECOND_CHOSEN`, so keeping that
// choice depends on model ids being matched in normalized form.
constexpr std::string_view TWO_PROVIDERS = R"({"providers": [
  {"provider_id": "first", "model_name": "gpt-4o"},
  {"provider_id": "second", "model_name": "My-Model"}]})";
constexpr std::string_view SECOND_CHOSEN =
    R"({"default_provider_id": "second", "default_model_id": "my-model"})";

std::string default_of(const RuntimeConfig& settings) {
  return settings.default_provider_id.value_or("") + ":" + settings.default_model_id.value_or("");
}

class LoadConfig : public ::testing::Test {
 protected:
  Environment environment() { return sandbox_.context().environment(); }
  AppConfig load() { return must(load_config(environment())); }
  // Reads the file alone, without the fallback model that `load` may choose for itself, and so
  // shows what was really saved.
  RuntimeConfig stored() { return read_runtime_config(environment()).content; }
  void set_language() {
    must(update_runtime_config([](auto& settings) { settings.language = "de"; }, environment()));
  }

  // A save replaces the file, so it gives it a new number.
  ino_t runtime_file_number() const {
    // Zeroed, so that a failed `stat` gives 0. The check below cannot be an `ASSERT`, which needs
    // a function returning void.
    struct stat status {};
    EXPECT_EQ(stat(runtime_file_.c_str(), &status), 0);
    return status.st_ino;
  }

  // Must stay ahead of the two paths: members are initialized in order of declaration, and both
  // paths call `environment()`, which uses the sandbox.
  Sandbox sandbox_;
  const fs::path user_file_ = user_config_path(environment());
  const fs::path runtime_file_ = runtime_config_path(environment());
};

TEST_F(LoadConfig, CreatesNothingWhenThereIsNothingToChoose) {
  sandbox_.set_variable("OPENAI_API_KEY", "  ");
  sandbox_.set_variable("ZELVANE_MODEL", "openai-env:gpt-4o");
  const AppConfig config = load();
  EXPECT_THAT(config.providers, IsEmpty());
  EXPECT_EQ(config.runtime, RuntimeConfig());
  // With no entry to choose, the settings to store equal the empty ones that were read, so the
  // load never gets to `lock_runtime_file`, which would create the folder.
  EXPECT_TRUE(fs::is_empty(sandbox_.home()));
}

TEST_F(LoadConfig, PutsTheEnvironmentBeforeTheUsersDistinctProviders) {
  // The blank id is dropped, and so is `gemini-env`, whose suffix is reserved for entries from
  // variables. Both `p` entries have the key `p:gpt-5.4`, so they become one, in the first one's
  // place but with the key `new` of the last.
  sandbox_.write(user_file_, R"({"mcpServers": {"files": {"command": "serve"}}, "providers": [
    {"provider_id": "p", "model_name": "gpt-5.4", "api_key": "old"},
    {"provider_id": " ", "model_name": "dropped"},
    {"provider_id": "gemini-env", "model_name": "dropped"},
    {"provider_id": "q", "model_name": "m"},
    {"provider_id": "p", "model_name": "openai/gpt-5.4", "api_key": "new"}]})");
  sandbox_.set_variable("OPENAI_API_KEY", " key ");
  sandbox_.set_variable("OPENAI_BASE_URL", "http://127.0.0.1:1");
  sandbox_.set_variable("OPENAI_MODEL", "ignored");
  sandbox_.set_variable("ZELVANE_MODEL", "openai-env:GPT-4o");
  sandbox_.set_variable("ANTHROPIC_AUTH_TOKEN", "token");

  const AppConfig config = load();
  std::vector<std::string> listed;
  for (const auto& entry : config.providers) {
    listed.push_back(fmt::format("{}={}", provider_entry_key(entry).value(), entry.api_key));
  }
  ASSERT_THAT(listed, ElementsAre("anthropic-env:claude-opus-4-6=token", "openai-env:gpt-4o= key ",
                                  "p:gpt-5.4=new", "q:m="));
  EXPECT_EQ(config.providers[0].base_url, "https://api.anthropic.com");
  EXPECT_EQ(config.providers[1].base_url, "http://127.0.0.1:1");
  EXPECT_EQ(config.providers[1].provider_brand, "OpenAI (Env)");
  EXPECT_EQ(config.providers[1].output_max_tokens, 16384);
  EXPECT_EQ(config.mcp_servers.at("files").command, "serve");
  EXPECT_EQ(sandbox_.read(runtime_file_), R"({
  "default_provider_id": "anthropic-env",
  "default_model_id": "claude-opus-4-6"
})");
}

TEST_F(LoadConfig, RepairsTheDefaultOnceAndThenLeavesTheFileAlone) {
  sandbox_.write(user_file_, TWO_PROVIDERS);
  // The spaces in ` second ` are trimmed on loading, so the settings differ from the file and are
  // saved once. The blank, malformed and undecodable files are unusable, and a load never writes
  // over those: the fallback `first:gpt-4o` then holds for that load alone.
  const struct {
    std::string_view file;
    std::string_view chosen;
    bool rewritten;
  } cases[] = {
      {SECOND_CHOSEN, "second:my-model", false},
      {R"({"default_provider_id": " second ", "default_model_id": "my-model"})", "second:my-model",
       true},
      // A choice that names no entry here may be another project's, and stays.
      {R"({"default_provider_id": "gone", "default_model_id": "my-model"})", "first:gpt-4o", false},
      {R"({"default_provider_id": "second"})", "first:gpt-4o", false},
      {" \n", "first:gpt-4o", false},
      {R"({"language": "de",})", "first:gpt-4o", false},
      {"\xff", "first:gpt-4o", false}};
  for (const auto& [file, chosen, rewritten] : cases) {
    SCOPED_TRACE(file);
    sandbox_.write(runtime_file_, file);
    EXPECT_EQ(default_of(load().runtime), chosen);
    EXPECT_EQ(sandbox_.read(runtime_file_) != file, rewritten);
    const ino_t settled = runtime_file_number();
    EXPECT_EQ(default_of(load().runtime), chosen);
    // The second load must find nothing to save, even where the first one rewrote the file.
    EXPECT_EQ(runtime_file_number(), settled);
  }
}

TEST_F(LoadConfig, KeepsTheStoredDefaultWhileTheUserFileIsUnusable) {
  sandbox_.set_variable("OPENAI_API_KEY", "key");
  for (const char* damaged : {R"({"providers": [{"api_key": 1}]})", "", "\xff"}) {
    sandbox_.write(user_file_, damaged);
    sandbox_.write(runtime_file_, SECOND_CHOSEN);
    EXPECT_EQ(default_of(load().runtime), "openai-env:gpt-5.2");
    // Saves while the user file is still damaged. If the fallback `openai-env` were stored along
    // with the language, the choice of `second` would be lost once that file is repaired.
    set_language();
    sandbox_.write(user_file_, TWO_PROVIDERS);
    EXPECT_EQ(default_of(load().runtime), "second:my-model");
    EXPECT_EQ(stored().language, "de");
  }
}

TEST_F(LoadConfig, SetsADamagedRuntimeFileAsideBeforeSaving) {
  const fs::path backup = runtime_file_.native() + ".bak";
  for (const char* damaged : {R"({"default_rule_id": "mine",})", "\xff"}) {
    sandbox_.write(runtime_file_, damaged);
    set_language();
    EXPECT_EQ(stored(), RuntimeConfig{.language = "de"});
    // The second round's backup replaces the first's, since both have the same name.
    EXPECT_EQ(sandbox_.read(backup), damaged);
  }
  // A blank file does not count as malformed and is replaced without a backup, so the old `\xff`
  // copy survives.
  sandbox_.write(runtime_file_, " ");
  set_language();
  EXPECT_EQ(sandbox_.read(backup), "\xff");

  // Settings kept elsewhere and linked in stay there.
  fs::remove(runtime_file_);
  const fs::path real = sandbox_.write("dotfiles/runtime.json", "{,}");
  fs::create_symlink(real, runtime_file_);
  set_language();
  EXPECT_TRUE(fs::is_symlink(runtime_file_));
  EXPECT_EQ(stored(), RuntimeConfig{.language = "de"});
  EXPECT_EQ(sandbox_.read(real.native() + ".bak"), "{,}");
}

TEST_F(LoadConfig, ASetterRemovesAnEmptySettingAndSkipsANeedlessWrite) {
  // The id is trimmed before it is stored, while the names in the list are kept as given, ` a`
  // with its space.
  must(set_default_rule_id(" mine ", environment()));
  must(set_disabled_skills({"b", " a"}, environment()));
  EXPECT_EQ(stored(), (RuntimeConfig{.disabled_skills = std::vector<std::string>{"b", " a"},
                                     .default_rule_id = "mine"}));
  const ino_t before = runtime_file_number();
  must(set_default_rule_id("mine", environment()));
  EXPECT_EQ(runtime_file_number(), before);

  must(set_default_rule_id(" ", environment()));
  must(set_disabled_skills({}, environment()));
  EXPECT_EQ(sandbox_.read(runtime_file_), "{}");
}

TEST_F(LoadConfig, OverlappingChangesAndLoadsLoseNothing) {
  constexpr int WRITERS = 12;
  sandbox_.write(user_file_, TWO_PROVIDERS);
  const Environment shared = environment();
  const RuntimeChange add_one = [](RuntimeConfig& settings) {
    settings.language = settings.language.value_or("") + "x";
    settings.default_model_id.reset();  // Gives every load something to write back.
  };
  {
    // The threads join when this vector goes out of scope, so the file is read only after all
    // changes are done. Each change appends one `x` to what it read, so two overlapping reads
    // would leave fewer than 12.
    std::vector<std::jthread> threads;
    for (int count = 0; count < WRITERS; ++count) {
      threads.emplace_back([&] { EXPECT_TRUE(update_runtime_config(add_one, shared)); });
      threads.emplace_back([&] { EXPECT_TRUE(load_config(shared)); });
    }
  }
  EXPECT_EQ(stored().language, std::string(WRITERS, 'x'));
}

}  // namespace
}  // namespace zelvane::config
