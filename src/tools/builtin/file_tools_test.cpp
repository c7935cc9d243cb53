/*
 * Runs the file tools by name, with JSON arguments, against files in a sandbox, and checks both
 * what each call reports and what the disk then holds. The tests use relative paths for the tools
 * and for their own system calls alike, so the process must be working in the sandbox's workspace.
 * An edit of an existing file needs a view before it, which is why many tests write a file, view
 * it and only then change it. The last tests call the diff code directly, comparing it with a
 * slower reference that is easy to verify.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <random>
#include <thread>

#include "base/function.h"
#include "testing/tool_fixture.h"
#include "tools/builtin/diff.h"
#include "tools/builtin/diff_text.h"
#include "tools/builtin_tool.h"

namespace zelvane::tools {
namespace {

using namespace zelvane::testing;
using namespace std::chrono_literals;

class FileToolsTest : public ToolFixture {
 protected:
  ToolResult view(const char* path) { return call("core_view", {{"file_path", path}}); }

  // With `append` left out the call replaces the whole text. With it set, a missing file is
  // created just the same.
  ToolResult write(const char* path, const std::string& content, bool append = false) {
    return call("core_write", {{"file_path", path}, {"content", content}, {"append", append}});
  }

  // An empty `from` asks for a new file and is refused when `path` exists. Otherwise `path` must
  // have been viewed, or written by a tool, beforehand.
  ToolResult edit(const char* path, const std::string& from, const std::string& to) {
    return call("core_edit", {{"file_path", path}, {"old_string", from}, {"new_string", to}});
  }
};

TEST_F(FileToolsTest, ViewsAWindowOfLines) {
  sandbox_.write("f", "a\r\nb\r\nc");
  const std::string more = "\n(File has more lines. Use 'offset' parameter to read beyond line ";
  const std::tuple<std::uint64_t, std::uint64_t, std::string, const char*, const char*> cases[] = {
      {0, 3, "1  a\n2  b\n3  c\n", "1:3", "a"},
      {1, 1, "2  b\n" + more + "2)", "2:2", "b"},
      {1, 0, more + "1)", "0 lines", ""},
      {2, UINT64_MAX, "3  c\n", "3:3", "c"},
      {3, 9, "", "0 lines", ""},
      {4, 9, "", "0 lines", "(empty or offset beyond file)"},
  };
  for (const auto& [offset, limit, content, summary, preview] : cases) {
    const auto result =
        call("core_view", {{"file_path", "f"}, {"offset", offset}, {"limit", limit}});
    EXPECT_EQ(result.stdout_text, content);
    // The metadata carries the whole file with its carriage returns, whatever window was asked
    // for. Only the numbered text drops them.
    const Json metadata = {
        {"content_original", "a\r\nb\r\nc"}, {"filepath", absolute("f")}, {"preview", preview}};
    EXPECT_EQ(result.data,
              Json({{"content", content}, {"metadata", metadata}, {"response_summary", summary}}));
  }
  // One character over the longest line shown: 2000 are kept and the dots mark the cut.
  sandbox_.write("long", repeated("x", 2001));
  EXPECT_EQ(view("long").stdout_text, "1  " + repeated("x", 2000) + "...\n");
  // The lone byte is not valid UTF-8, yet the answer speaks of the extension, in the case in which
  // the name spells it.
  sandbox_.write("logo.PNG", "\xFF");
  EXPECT_THAT(view("logo.PNG").stdout_text, EndsWith("The file has extension: PNG"));
}

TEST_F(FileToolsTest, RefusesFilesThatAreNotSmallText) {
  // One byte over `MAX_CHANGED_FILE_SIZE`, so that an off-by-one in the size check would show.
  sandbox_.write("big", repeated("x", 256001));
  // The first line is valid and the second is not, so a view limited to one line has nothing wrong
  // inside its window. It must fail all the same, though with another message.
  sandbox_.write("binary", "x\n\xFF");
  sandbox_.write("config.toml", "");
  // Nothing ever opens the other end, so a tool that opened the pipe and waited would hang the
  // test instead of failing it.
  ASSERT_EQ(mkfifo("pipe", 0600), 0);

  // The calls run while this list is being built, from top to bottom, and the loop below only
  // compares their results. "big/a/b" cannot be made because "big" is a regular file, and the last
  // case shows that creating a file with no text counts as a failure.
  const std::pair<ToolResult, std::string> cases[] = {
      {view("confg.toml"),
       "File not found: confg.toml\n\nDid you mean one of these?\n  1. " + absolute("config.toml")},
      {view("."),
       "'.' is not a regular file (type: FileType { is_file: false, is_dir: true, is_symlink: "
       "false, .. }). Cannot view special files."},
      {view("big"), "File too large (256001 bytes). Maximum size is 256000 bytes."},
      {view("binary"), "Failed to read line"},
      {call("core_view", {{"file_path", "binary"}, {"limit", 1}}), "Failed to read file"},
      {write("pipe", "y"), "'pipe' is not a regular file. Cannot write to special files."},
      {write("big", "y", true),
       "Existing file too large (256001 bytes). Maximum file size for overwrite is 256000 bytes."},
      {write("binary", "y"), "Failed to read existing file"},
      {write("big/a/b", "y"), "Failed to create parent directories"},
      {edit(".", "x", "y"), "Path '.' is a directory, not a file. Cannot edit directories."},
      {edit("pipe", "x", "y"), "'pipe' is not a regular file. Cannot edit special files."},
      {edit("big", "x", "y"),
       "File too large (256001 bytes). Maximum editable file size is 256000 bytes."},
      {edit("binary", "x", "y"), "Failed to read file"},
      {edit("binary", "", "y"), "File already exists: binary"},
      {edit("none", "x", "y"), "File not found: none"},
      {edit("none", "", ""), "0 lines"},
  };
  for (const auto& [result, message] : cases) {
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.stderr_text, message);
  }
  // Neither the refused write nor the refused edits may have touched the bytes.
  EXPECT_EQ(sandbox_.read("binary"), "x\n\xFF");
}

TEST_F(FileToolsTest, CreatesReplacesAndAppends) {
  // Appending to a file that does not exist creates it, along with its folder, and reports it as
  // created rather than appended to.
  EXPECT_EQ(
      dump_json(write("d/f", "a\nbb\nc\n", true).data),
      R"({"content":"Successfully created file: d/f","metadata":)"
      R"({"additions":3,"diff":"+ a\n+ bb\n+ c\n","removals":0},"response_summary":"3 lines"})");
  // Sets the execute bit, which a newly made file would not have. If a later write replaced the
  // file instead of changing it in place, the check of the permissions below would fail.
  fs::permissions("d/f", fs::perms::owner_all);
  EXPECT_EQ(write("d/f", "a\nx\nc\n").data["metadata"]["diff"], "  a\n- bb\n+ x\n  c\n");
  // Writing the text that is already there succeeds, and the metadata then has no "diff" at all.
  EXPECT_EQ(dump_json(write("d/f", "a\nx\nc\n").data["metadata"]),
            R"({"additions":0,"removals":0})");
  EXPECT_EQ(write("d/f", "d", true).stdout_text, "Successfully appended to file: d/f");
  EXPECT_EQ(sandbox_.read("d/f"), "a\nx\nc\nd");
  EXPECT_EQ(fs::status("d/f").permissions(), fs::perms::owner_all);

  // The limit counts characters and not bytes: "é" takes two bytes in UTF-8, so the accepted text
  // is twice `limit` bytes long.
  const std::uint64_t limit = content_limit(sandbox_.context());
  EXPECT_THAT(write("g", repeated("é", limit + 1)).stderr_text,
              StartsWith("core_write content too long"));
  EXPECT_TRUE(write("g", repeated("é", limit)).success);
}

TEST_F(FileToolsTest, ChangesOnlyWhatTheModelHasSeen) {
  sandbox_.write("f", "one");
  fs::create_symlink("f", "link");
  EXPECT_THAT(edit("f", "one", "two").stderr_text, HasSubstr("has not been read"));
  // Viewing through the link counts as having read the file it leads to, so the edit by the other
  // name is allowed.
  view("link");
  EXPECT_TRUE(edit("f", "one", "two").success);
  // No view is needed between the edit and this write, because what a tool wrote itself counts as
  // seen.
  EXPECT_TRUE(write("f", "three").success);

  // The file still holds "three", yet the later time is enough for the edit to be refused until it
  // is viewed again.
  date("f", 3600s);
  EXPECT_THAT(edit("f", "three", "four").stderr_text, HasSubstr("modified since it was last read"));
  view("f");
  EXPECT_TRUE(edit("f", "three", "four").success);

  // What the file holds decides, not its time: a file that was only touched is still what the
  // model saw, and one that was changed is not, even with an older time.
  const std::string refusal =
      "File 'seen' has been modified since it was last read. Please re-read the file before "
      "editing.";
  sandbox_.write("seen", "mine");
  view("seen");
  date("seen", 3600s);
  EXPECT_TRUE(write("seen", "written").success);
  sandbox_.write("seen", "theirs");
  date("seen", -3600s);
  EXPECT_EQ(write("seen", "lost").stderr_text, refusal);
  // Appending keeps the other text but is held to the same rule, since the model would be adding
  // to something it has not seen.
  EXPECT_EQ(write("seen", "lost", true).stderr_text, refusal);
  EXPECT_EQ(sandbox_.read("seen"), "theirs");
  view("seen");
  EXPECT_TRUE(write("seen", "seen again").success);
  // A write, unlike an edit, may replace a file that was never viewed.
  sandbox_.write("unseen", "x");
  date("unseen", 3600s);
  EXPECT_TRUE(write("unseen", "y").success);
}

// Each test runs with the kernel's resolution of paths beneath the workspace, and with the walk.
class ConfinedFilesTest : public FileToolsTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { walk_beneath_always(GetParam()); }
  // The switch is not tied to the fixture's life, so it must be put back or later tests would run
  // with the walk as well.
  void TearDown() override { walk_beneath_always(false); }
};

// `Bool` yields false and true, so every TEST_P below runs twice.
INSTANTIATE_TEST_SUITE_P(Walk, ConfinedFilesTest, ::testing::Bool());

TEST_P(ConfinedFilesTest, FollowsTheLinksThatStayInside) {
  sandbox_.write("inner/file", "inside");
  sandbox_.write(sandbox_.home() / "file", "secret");
  const std::string workspace_name = sandbox_.workspace().filename();
  // "around" climbs out of the workspace and comes back by its name, "inner/up" is resolved from
  // the folder that holds it, and "chained" needs two links followed in turn. All of them end at
  // the same file.
  const std::pair<const char*, std::string> links[] = {
      {"relative", "inner/file"},
      {"absolute", absolute("inner/file")},
      {"around", "../" + workspace_name + "/inner/file"},
      {"inner/up", "../inner/./file"},
      {"chained", "absolute"},
      {"folder", absolute("inner")},
  };
  for (const auto& [name, target] : links) fs::create_symlink(target, name);
  for (const char* path :
       {"relative", "absolute", "around", "inner/up", "chained", "folder/file"}) {
    EXPECT_EQ(view(path).stdout_text, "1  inside\n") << path;
  }
  // The missing folder is made behind the link, in "inner", as the next check shows.
  EXPECT_EQ(write("folder/deeper/new", "made").stderr_text, "");
  EXPECT_EQ(sandbox_.read("inner/deeper/new"), "made");
  // The link's target does not exist yet. The write has to create the target and leave the link in
  // place.
  fs::create_symlink(absolute("inner/created"), "dangling");
  EXPECT_TRUE(write("dangling", "through").success);
  EXPECT_EQ(sandbox_.read("inner/created"), "through");
  EXPECT_THAT(call("core_ls", {{"path", "folder"}}).stdout_text, HasSubstr("file"));
  EXPECT_EQ(call("core_grep", {{"pattern", "secret"}}).response_summary, "0 matches");
}

// Another process swaps a folder of the workspace for a link out of it, and back, as fast as it
// can, while the tools read and write through it.
TEST_P(ConfinedFilesTest, ASwappedLinkLeadsNowhereOutside) {
  const fs::path outside = sandbox_.home() / "outside";
  sandbox_.write(outside / "f", "secret");
  sandbox_.write("real/f", "inside");
  fs::create_symlink(outside, "swap");
  std::atomic<bool> done = false;
  // RENAME_EXCHANGE swaps the two names in one step, so "swap" is at every moment either the
  // folder or the link and is never missing.
  std::thread swapper([&] {
    while (!done) renameat2(AT_FDCWD, "real", AT_FDCWD, "swap", RENAME_EXCHANGE);
  });
  // Counts the views that succeeded. Without at least one, the test would pass even if every call
  // were refused, and would prove nothing.
  int read_inside = 0;
  for (int round = 0; round < 400; ++round) {
    const ToolResult seen = view("swap/f");
    EXPECT_THAT(seen.stdout_text, Not(HasSubstr("secret")));
    read_inside += seen.success ? 1 : 0;
    // The results of these calls are ignored, since success and refusal are both right depending
    // on when the swap falls. What matters is what lies outside afterwards.
    write("swap/f", "written");
    write("swap/new", "created");
    call("core_edit", {{"file_path", "swap/made/g"}, {"new_string", "x"}});
  }
  // Must come before the join, as the thread loops until it sees the flag.
  done = true;
  swapper.join();
  EXPECT_GT(read_inside, 0);
  EXPECT_EQ(sandbox_.read(outside / "f"), "secret");
  // Looks for anything created outside, including an empty "made" folder that a refused edit could
  // leave behind.
  std::vector<fs::path> left;
  for (const auto& entry : fs::recursive_directory_iterator(outside)) left.push_back(entry.path());
  EXPECT_THAT(left, ElementsAre(outside / "f"));
}

TEST_F(FileToolsTest, ReplacesExactlyOnePlace) {
  // Each case holds the old file, the old string, the new string and the expected file. "  x = 1"
  // must match a whole line: with its spaces dropped it also occurs inside "max = 10". One space
  // stands for a tab in the third case, and the extra space before "y" survives after that tab.
  // New lines take the file's CRLF ending, without doubling one that is already there, and a file
  // that had no final line break gains none.
  const std::array<const char*, 4> cases[] = {
      {"a b c", " b", "", "a c"},
      {"x = 1\nmax = 10\n", "  x = 1", "  x = 2", "x = 2\nmax = 10\n"},
      {"a\n\tb\n\tc\nd\n", " b\n c\n", " x\n  y\n", "a\n\tx\n\t y\nd\n"},
      {"a\r\nb\r\nc\r\n", "a\nb", "x\ny\r\nz", "x\r\ny\r\nz\r\nc\r\n"},
      {"a\r\nb", " b\n", " x\n y", "a\r\nx\r\ny"},
      {"a\r\nb\r\n", "b", "c\nd", "a\r\nc\r\nd\r\n"},
      {"if x:\n\tif y:\n\t\tz()\n", "if y:\n    z()", "if y:\n    w()\n    z()",
       "if x:\n\tif y:\n\t\tw()\n\t\tz()\n"},
  };
  for (const auto& [before, from, to, after] : cases) {
    sandbox_.write("f", before);
    view("f");
    EXPECT_EQ(edit("f", from, to).stderr_text, "");
    EXPECT_EQ(sandbox_.read("f"), after);
  }

  // Spaces that stand for a tab, and then a depth that the old string never showed.
  sandbox_.write("f", "all:\n\tcc x\n");
  view("f");
  EXPECT_THAT(edit("f", "all:\n    cc x", "all:\n    cc x\n        y").stderr_text,
              StartsWith("old_string matches the file only when indentation is ignored"));
  EXPECT_EQ(sandbox_.read("f"), "all:\n\tcc x\n");

  const std::string text = " twice();\n twice();\n twice();\n\tonce();\n}\n";
  sandbox_.write("f", text);
  view("f");
  const std::string hint =
      "old_string not found in file\n\nDid you mean one of these? (Check indentation carefully):\n";
  EXPECT_THAT(edit("f", "twice", "x").stderr_text, StartsWith("old_string found 3 times."));
  EXPECT_EQ(edit("f", "twice();\ntwice();", "x").stderr_text, hint + "  1. \" twice();\"\n");
  // These two lines fit the file at one place but for their indentation. With an empty new string
  // that is not enough, and nothing is deleted.
  EXPECT_EQ(edit("f", "  once();\n}", "").stderr_text, hint + "  1. \"\tonce();\"\n");
  EXPECT_EQ(edit("f", "never", "x").stderr_text, "old_string not found in file");
  EXPECT_THAT(edit("f", "once", "once").stderr_text, StartsWith("New content is the same"));
  EXPECT_EQ(sandbox_.read("f"), text);
}

TEST_F(FileToolsTest, AFailedWriteLeavesTheOldText) {
  sandbox_.write("f", "old text");
  view("f");
  rlimit usual{};
  getrlimit(RLIMIT_FSIZE, &usual);
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // lets the write fail with an error instead.
  const auto usual_handler = std::signal(SIGXFSZ, SIG_IGN);
  const std::string large = repeated("n", 200);

  // The lambda bounds the time under the limit: the scope exit lifts it before any expectation
  // runs. The calls happen in the order listed, so each one also depends on the previous failure
  // having put "old text" back.
  const auto results = [&] {
    const ScopeExit lift_limit([&] { setrlimit(RLIMIT_FSIZE, &usual); });
    // Of 200 bytes the first 100 fit, so the writes fail part-way and not at the start. Only the
    // soft limit is lowered, because an ordinary process could not raise the hard one again.
    const rlimit tight{100, usual.rlim_max};
    setrlimit(RLIMIT_FSIZE, &tight);
    return std::vector{write("f", large).stderr_text, write("f", large, true).stderr_text,
                       edit("f", "old", large).stderr_text, write("new", large).stderr_text};
  }();
  std::signal(SIGXFSZ, usual_handler);

  EXPECT_THAT(results, ElementsAre("Failed to write file", "Failed to append to file",
                                   "Failed to write file", "Failed to write file"));
  EXPECT_EQ(sandbox_.read("f"), "old text");
  // A file that the failed write itself created is removed, not left with half its text.
  EXPECT_FALSE(fs::exists("new"));
}

TEST_F(FileToolsTest, AnEditReportsAPatch) {
  const std::string patch = "diff --git a/d/f b/d/f\n--- a/d/f\n+++ b/d/f\n@@ -0,0 +1 @@\n+x\n";
  const auto created = edit("d/f", "", "x\n");
  EXPECT_EQ(created.output_summary, patch);
  EXPECT_EQ(created.data, Json({{"additions", 1},
                                {"diff", patch},
                                {"file_path", "d/f"},
                                {"is_error", false},
                                {"removals", 0},
                                {"replacements", 1},
                                {"response_summary", "1 lines"},
                                {"success", true}}));

  EXPECT_EQ(
      unified_diff("a\n1\n2\n3\n4\nb\n1\n2\n3\n4\n5\nc", "1\n2\n3\n4\nB\n1\n2\n3\n4\n5\nC", "f")
          .text,
      "diff --git a/f b/f\n--- a/f\n+++ b/f\n"
      "@@ -1,8 +1,7 @@\n-a\n 1\n 2\n 3\n 4\n-b\n+B\n 1\n 2\n"
      "@@ -10,3 +9,3 @@\n 4\n 5\n-c\n\\ No newline at end of file\n+C\n\\ No newline at end of "
      "file\n");
}

using Lines = std::vector<std::string_view>;

// Makes one-letter lines from the first `variety` letters, which must be between 1 and 8. The
// views point into a string literal and so stay valid after the return.
Lines random_lines(std::mt19937& random, std::size_t count, std::size_t variety) {
  Lines lines(count);
  for (auto& line : lines) line = std::string_view("abcdefgh").substr(random() % variety, 1);
  return lines;
}

// Checks that the changes lead from one text to the other, and returns how many lines they keep.
std::size_t lines_kept(const Lines& from, const Lines& to) {
  Lines patched;
  std::size_t next = 0;
  std::size_t kept = from.size();
  // Relies on the changes being in order and not overlapping: the lines before each one are
  // copied, its added lines follow, and its removed lines are skipped.
  for (const Change& change : find_changes(from, to)) {
    while (next < change.removed.begin) patched.push_back(from[next++]);
    for (auto line = change.added.begin; line < change.added.end; ++line) {
      patched.push_back(to[line]);
    }
    next = change.removed.end;
    kept -= change.removed.size();
  }
  while (next < from.size()) patched.push_back(from[next++]);
  EXPECT_TRUE(patched == to);
  return kept;
}

// After each line of `left`, `row[n]` is the length of the longest subsequence that the lines so
// far share with the first `n` lines of `right`. `row[0]` stays 0, which covers an empty side.
std::size_t longest_common_subsequence(const Lines& left, const Lines& right) {
  std::vector<std::size_t> row(right.size() + 1);
  for (const std::string_view line : left) {
    // The copy is needed because a match builds on the previous row's value at `at`, which this
    // pass has already overwritten in `row`.
    const auto above = row;
    for (std::size_t at = 0; at < right.size(); ++at) {
      row[at + 1] = line == right[at] ? above[at] + 1 : std::max(row[at], above[at + 1]);
    }
  }
  return row.back();
}

TEST(Diff, IsShortestForOrdinaryTextsAndRightForHugeOnes) {
  // A fixed seed gives the same texts on each run, so a failing round can be repeated.
  std::mt19937 random(1);
  for (int round = 0; round < 3000; ++round) {
    // Up to 23 lines, sometimes none, of one to five different letters: few enough that repeated
    // lines are common and many alignments compete.
    const Lines from = random_lines(random, random() % 24, 1 + random() % 5);
    const Lines to = random_lines(random, random() % 24, 1 + random() % 5);
    ASSERT_EQ(lines_kept(from, to), longest_common_subsequence(from, to)) << round;
  }
  // The reference would need 1.2 billion steps here, so only a lower bound on the kept lines is
  // checked. `lines_kept` still verifies that the changes yield the second text.
  EXPECT_GT(lines_kept(random_lines(random, 40000, 8), random_lines(random, 30000, 8)), 12000U);
}

}  // namespace
}  // namespace zelvane::tools
