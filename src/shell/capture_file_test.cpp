#include "shell/capture_file.h"

#include <thread>
#include <vector>

#include "base/process.h"
#include "testing/expect.h"
#include "testing/sandbox.h"

namespace zelvane::shell {
namespace {

using namespace zelvane::testing;
using namespace std::chrono_literals;

// How many of our descriptors lead into `folder`.
std::ptrdiff_t held_in(const fs::path& folder) {
  std::error_code problem;
  return std::ranges::count_if(
      fs::directory_iterator("/proc/self/fd"), [&](const fs::directory_entry& entry) {
        return fs::read_symlink(entry.path(), problem).native().starts_with(folder.native() + "/");
      });
}

// Jobs that never end cannot have the host watch their captures without bound, and once they
// have ended, what was watched is closed.
TEST(CaptureFileTest, WatchesABoundedNumberOfFilesThatJobsHoldUntilTheyEnd) {
  Sandbox sandbox;
  const fs::path folder = sandbox.root() / "captures";
  fs::create_directory(folder);
  std::vector<CaptureFile> files;
  std::vector<std::string> arguments = {
      "-c", R"(for file; do exec {fd}>>"$file"; done; echo holding; exec sleep 600)", "bash"};
  for (int index = 0; index < 300; ++index) {
    files.push_back(must(CaptureFile::create(folder / std::to_string(index), 1000)));
    arguments.push_back(files.back().path().native());
  }
  ChildProcess holder =
      must(ChildProcess::spawn({.program = "bash", .args = arguments}, sandbox.context()));
  PipeReader said(std::move(holder.output()));
  EXPECT_EQ(must(said.read_line(sandbox.context())), "holding");
  for (CaptureFile& file : files) file.may_be_held_in(holder.pid());

  files.clear();
  EXPECT_GT(held_in(folder), 0);
  EXPECT_LE(held_in(folder), 256);
  holder.kill();
  for (int check = 0; check < 3000 && held_in(folder) > 0; ++check) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(held_in(folder), 0);
}

}  // namespace
}  // namespace zelvane::shell
