#include "config/file_lock.h"

#include "testing/expect.h"
#include "testing/sandbox.h"

namespace zelvane::config {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST(FileLock, WaitsForTheHolderAndThenGivesUpSayingWhy) {
  Sandbox sandbox;
  std::optional<FileLock> held = must(FileLock::beside("settings.json"));
  // Every acquisition opens the lock file anew, so a second one waits even in the same process.
  const Error error = error_of(FileLock::beside("settings.json", 30ms));
  EXPECT_EQ(error.message(), "Another process held settings.json.lock for more than 30 ms");
  held.reset();
  must(FileLock::beside("settings.json", 30ms));
  EXPECT_TRUE(fs::exists("settings.json.lock"));
  EXPECT_FALSE(fs::exists("settings.json"));
}

TEST(FileLock, IsTakenBesideTheFileThatALinkLeadsTo) {
  Sandbox sandbox;
  fs::create_directory("real");
  fs::create_symlink("real/settings.json", "settings.json");
  const FileLock held = must(FileLock::beside("settings.json"));
  EXPECT_TRUE(fs::exists("real/settings.json.lock"));
  EXPECT_FALSE(fs::exists("settings.json.lock"));
  EXPECT_EQ(error_of(FileLock::beside("real/settings.json", 30ms)).message(),
            "Another process held real/settings.json.lock for more than 30 ms");
}

TEST(FileLock, GoesOnUnlockedWhereNoLockFileCanBeMade) {
  Sandbox sandbox;
  sandbox.write("file", "");
  must(FileLock::beside("file/settings.json"));
}

}  // namespace
}  // namespace zelvane::config
