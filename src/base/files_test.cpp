/*
 * Exercises the file helpers and the log inside a sandbox folder, using relative paths. The write
 * tests compare contents and modes, and count directory entries afterwards so that a leftover
 * temporary shows up. Process-wide state, such as the file size limit, is put back before the
 * results are checked.
 */
#include "base/files.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "base/log.h"
#include "testing/expect.h"
#include "testing/sandbox.h"

namespace zelvane::testing {
namespace {

TEST(Files, AtomicWriteKeepsLinksAndModes) {
  const Sandbox sandbox;
  fs::create_directory("real");
  fs::create_symlink("real/settings", "link");

  must(write_file_atomically("link", "first"));
  EXPECT_EQ(fs::status("real/settings").permissions(), fs::perms(0600));
  // This mode differs from the 0600 of a new file, so the second write proves that the old mode is
  // carried over.
  fs::permissions("real/settings", fs::perms(0664));
  must(write_file_atomically("link", "second"));

  EXPECT_TRUE(fs::is_symlink("link"));
  EXPECT_EQ(sandbox.read("real/settings"), "second");
  EXPECT_EQ(fs::status("real/settings").permissions(), fs::perms(0664));

  EXPECT_FALSE(write_file_atomically("real", "over a folder"));
  // The three entries are "real", "real/settings" and "link".
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator("."), {}), 3) << "a temporary is left";
}

TEST(Files, AtomicWriteTakesAFreshTemporaryAndRemovesAFailedOne) {
  const Sandbox sandbox;
  const auto temporary = [](int number) {
    return fmt::format("target.tmp.{}.{}", getpid(), number);
  };
  // Another writer with the same process id, in another pid namespace, got there first.
  constexpr int TAKEN = 256;
  // Names 0 to 255 are occupied, so the write has to find another name and leave these files
  // untouched.
  for (int number = 0; number < TAKEN; ++number) sandbox.write(temporary(number), "theirs");
  must(write_file_atomically("target", "ours"));
  EXPECT_EQ(sandbox.read("target"), "ours");
  for (int number = 0; number < TAKEN; ++number) {
    ASSERT_EQ(sandbox.read(temporary(number)), "theirs") << number;
    fs::remove(temporary(number));
  }

  struct rlimit limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  struct rlimit tiny = limit;
  // Only the soft limit drops, so the process may raise it again. The 21-byte text cannot fit in 2
  // bytes.
  tiny.rlim_cur = 2;
  // Unless ignored, SIGXFSZ would kill the process instead of letting the write fail with EFBIG.
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  const auto written = write_file_atomically("target", "longer than the limit");
  setrlimit(RLIMIT_FSIZE, &limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(written);
  EXPECT_EQ(sandbox.read("target"), "ours");
  EXPECT_EQ(std::distance(fs::directory_iterator("."), {}), 1) << "a temporary is left";
}

TEST(Files, AFifoIsNeitherWaitedForNorReplaced) {
  const Sandbox sandbox;
  // A plain open for reading would block here, as the FIFO has no writer.
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  EXPECT_EQ(error_of(read_file("fifo")).message(), "not a regular file");
  EXPECT_EQ(error_of(write_file_atomically("fifo", "text")).message(), "not a regular file");
  EXPECT_TRUE(fs::is_fifo("fifo"));
}

TEST(Files, AnEndlessFileIsNotReadToItsEnd) {
  // Files in /proc report a size of 0, yet this one has to come back with its text.
  EXPECT_FALSE(must(read_file("/proc/self/status")).empty());
  EXPECT_FALSE(read_file("/proc/self/pagemap"));
}

TEST(Log, RoutesByChannelAndKeepsFiveArchives) {
  const Sandbox sandbox;
  must(log::install(sandbox.workspace(), log::Level::Info));
  log::debug("below the level");
  log::sdk::warn("to the {} file", "other");
  EXPECT_THAT(sandbox.read("zelvane-sdk.log"),
              ::testing::MatchesRegex("[-0-9]{10} [:0-9]{8} \\| WARN \\| to the other file\n"));
  EXPECT_EQ(sandbox.read("zelvane.log"), "");

  constexpr std::size_t LIMIT = 50 << 20;
  for (std::size_t round = 1; round <= 7; ++round) {
    log::info("opens the file");
    // Extends the file without writing 50 MiB, and gives every round its own size.
    fs::resize_file("zelvane.log", LIMIT + round);
    log::info("crosses the limit");
  }
  // Seven rounds leave rounds 7 to 3 in archives 1 to 5, so the sizes differ by 7 - 3 = 4 bytes.
  EXPECT_EQ(fs::file_size("archive/zelvane.1.log") - fs::file_size("archive/zelvane.5.log"), 4u);
  EXPECT_FALSE(fs::exists("archive/zelvane.6.log"));
}

}  // namespace
}  // namespace zelvane::testing
