#include "config/paths.h"

#include "config/device_id.h"
#include "config/logging.h"
#include "testing/expect.h"
#include "testing/sandbox.h"

namespace zelvane::config {
namespace {

using namespace testing;
using Variables = Environment::Variables;

TEST(Paths, FollowTheEnvironment) {
  const Environment environment(Variables{{"HOME", "/h"},
                                          {"XDG_STATE_HOME", "/state"},
                                          {"XDG_DATA_HOME", ""},
                                          {"TMPDIR", ""},
                                          {"ZELVANE_CONFIG_FILE", " "},
                                          {"ZELVANE_CONFIG_DIR", " /etc/z "}});
  EXPECT_EQ(app_dir(AppDirKind::Logs, environment), "/state/zelvane/logs");
  EXPECT_EQ(app_dir(AppDirKind::Data, environment), "/h/.local/share/zelvane/data");
  EXPECT_EQ(app_dir(AppDirKind::Cache, environment), "/h/.cache/zelvane/cache");
  EXPECT_EQ(environment.temp_dir(), "/tmp");
  EXPECT_EQ(user_config_path(environment), "/etc/z/zelvane.json");
  EXPECT_EQ(runtime_config_path(environment), "/h/.zelv/zelvane-runtime.json");

  const Environment moved(
      Variables{{"ZELVANE_RUNTIME_CONFIG_FILE", "/r.json"}, {"ZELVANE_RUNTIME_CONFIG_DIR", "/d"}});
  EXPECT_EQ(runtime_config_path(moved), "/r.json");
}

TEST(Paths, CreatePrivateFolders) {
  Sandbox sandbox;
  must(ensure_parent_dir("bare.json"));
  must(ensure_parent_dir("a/b/c.json"));
  EXPECT_EQ(fs::status("a").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status("a/b").permissions(), fs::perms::owner_all);

  sandbox.write("file", "");
  EXPECT_EQ(error_of(ensure_parent_dir("file/c.json")).message(),
            "Failed to create parent dir: file");
}

TEST(Logging, TakesItsLevelFromTheEnvironment) {
  using log::Level;
  const std::tuple<std::string, std::string, Level> cases[] = {
      {" WARNING ", "develop", Level::Warn},
      {"off", "", Level::Off},
      {"verbose", "Development", Level::Debug},
      {"", " development", Level::Info}};
  for (const auto& [name, stage, level] : cases) {
    const Environment environment(Variables{{"ZELVANE_LOG_LEVEL", name}, {"ZELVANE_ENV", stage}});
    EXPECT_EQ(log_level(environment), level) << name;
  }
}

TEST(Logging, FallsBackOnlyToAFolderOfItsOwn) {
  Sandbox sandbox;
  const Environment environment(
      Variables{{"XDG_STATE_HOME", sandbox.write("file", "")}, {"TMPDIR", sandbox.workspace()}});
  EXPECT_EQ(prepare_log_dir(environment), sandbox.workspace() / "zelvane/logs");

  fs::permissions("zelvane", fs::perms::all);
  EXPECT_EQ(prepare_log_dir(environment), std::nullopt);

  fs::permissions("zelvane", fs::perms::owner_all);
  fs::rename("zelvane/logs", "elsewhere");
  fs::create_directory_symlink("../elsewhere", "zelvane/logs");
  EXPECT_EQ(prepare_log_dir(environment), std::nullopt);
}

TEST(DeviceId, IsTheStoredOneThenTheMachinesThenARandomOne) {
  Sandbox sandbox;
  const Environment environment = sandbox.context().environment();
  const fs::path file = sandbox.home() / ".zelv/device_id";
  const std::string_view machine_files[] = {"missing", "machine-id"};
  const auto load = [&] { return load_device_id(environment, machine_files); };

  sandbox.write("machine-id", std::string(32, 'z'));
  const std::string random = load();
  EXPECT_THAT(random, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(load(), random);

  sandbox.write("machine-id", std::string(32, 'B') + "\n");
  sandbox.write(file, std::string(32, 'A') + "\n");
  EXPECT_EQ(load(), std::string(32, 'a'));

  sandbox.write(file, std::string(31, 'a'));
  EXPECT_EQ(load(), std::string(32, 'b'));
  EXPECT_EQ(sandbox.read(file), std::string(32, 'b'));
}

}  // namespace
}  // namespace zelvane::config
