/*
 * Checks glob matching, directory listing and the two search tools by comparing their exact output
 * with small trees written into a sandbox. The fixture supplies the sandbox and `call`, which runs
 * a tool by name and returns its result. SearchTest covers both search engines by pointing PATH at
 * a directory without `rg` for one of its two runs, and expectations that differ between them
 * branch on `with_ripgrep()`. Relative paths given to the file system calls land in the workspace,
 * because the tests run with it as the current directory.
 */
#include <sys/stat.h>

#include <random>

#include "base/process.h"
#include "testing/tool_fixture.h"
#include "tools/builtin/factories.h"
#include "tools/builtin/glob.h"

namespace zelvane::tools {
namespace {

using namespace zelvane::testing;
using namespace std::chrono_literals;

TEST(Glob, MatchesNamesAndPaths) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"*.c", "a/b/main.c", true},
      {"*.{ts, tsx }", "a.tsx", true},
      {"*.{ts,tsx}", "robots", false},
      {"src/*.{ts,{j,c}s}", "src/a.cs", true},
      {"src/*.c", "src/a/b.c", false},
      {"**/*.c", "main.c", true},
      {"**/test/**/*.c", "a/test/b.c", true},
      {"**/test/**/*.c", "a/latest/b.c", false},
      {"src/*/**/*.c", "src/a/b.c", true},
      {"src/**", "src/a/b", true},
      {"[!a]?", "bé", true},
      {"[!a]?", "ab", false},
      {"[]a-c]", "b", true},
      {"test*", "latest.c", false},
      {"*.{js", "a.{js", true},
      {"a+(b)[", "a+(b)[", true},
      {"[z-a]", "[z-a]", true},
      {repeated("*a", 200) + "b", repeated("a", 250), false},
      {repeated("{", 50000) + "a" + repeated("}", 50000), "b", false},
  };
  for (const auto& [pattern, path, matches] : cases) {
    // The message is cut because the longest pattern has 100001 characters.
    EXPECT_EQ(Glob(pattern).matches_file("/root/" + path, "/root"), matches)
        << pattern.substr(0, 30);
  }
}

using ListingTest = ToolFixture;

TEST_F(ListingTest, DrawsATreeWithoutIgnoredEntries) {
  for (const char* path : {"src/main.c", "src/a.log", "README", "build/out", "build.gradle", ".env",
                           "Zeta", "é.tmp", "x.pyc", "bad\xFF", "../home/secret"}) {
    sandbox_.write(path, "");
  }
  // This link leads back to the workspace itself, so descending into it would repeat the tree
  // without end.
  fs::create_symlink("..", "src/up");
  fs::create_symlink(sandbox_.home(), "docs");
  const auto result =
      call("core_ls", {{"ignore", {"**/*.log", "?.tmp", repeated("*?", 50) + "!"}}});
  // Directories come before files, and within each group names go by byte value, which puts "Zeta"
  // before "bad". Linked directories are shown but not entered, and the invalid byte comes out as
  // the replacement character.
  EXPECT_EQ(result.stdout_text,
            ".\n├── docs/\n├── src/\n│   ├── up/\n│   └── main.c\n├── README\n├── Zeta\n"
            "├── bad\uFFFD\n└── build.gradle\n");
  // The count includes the root: "." plus the eight entries below it make 9.
  EXPECT_EQ(result.response_summary, "9 files");
  // "secret" lies in the home directory, so here the listing does go through the `docs` link.
  EXPECT_THAT(call("core_ls", Json::object(), Access::Full).stdout_text, HasSubstr("secret"));
  EXPECT_EQ(call("core_ls", {{"path", "README"}}).stderr_text,
            "Path is not a directory: " + absolute("README"));
  EXPECT_EQ(call("core_ls", {{"path", "none"}}).stderr_text,
            "Path does not exist: " + absolute("none"));
}

TEST_F(ListingTest, StopsAtItsLimit) {
  sandbox_.write("d/f", "");
  // The tree has three entries: ".", "d/" and "f". A limit of 3 fits exactly and is not reported
  // as truncation, 2 loses the file, and 0 loses even the root line.
  for (const auto& [limit, text] : {std::pair{0U, "\n... (truncated at 0 items)\n"},
                                    {2U, ".\n└── d/\n\n... (truncated at 2 items)\n"},
                                    {3U, ".\n└── d/\n    └── f\n"}}) {
    // The limit is a setting and not an argument of the call, so the tool is built directly for
    // each value.
    const auto result = make_ls_tool({.max_ls_files = limit})
                            ->execute("{}", {Access::Workspace, scope_}, sandbox_.context());
    EXPECT_EQ(result.stdout_text, text);
    EXPECT_EQ(result.data["metadata"], Json({{"count", limit}, {"truncated", limit < 3}}));
  }
}

// Each test runs with `rg` and without it.
class SearchTest : public ToolFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (!with_ripgrep()) sandbox_.set_variable("PATH", sandbox_.home());
    // Without this check, a machine that lacks `rg` would run the native search twice and still
    // pass.
    ASSERT_EQ(find_program("rg", sandbox_.context().environment()).has_value(), with_ripgrep());
  }

  static bool with_ripgrep() { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Ripgrep, SearchTest, ::testing::Bool());

TEST_P(SearchTest, FindsFilesNewestFirst) {
  // "robots" ends in "ts" but has no dot, and ".hidden.ts" fits the pattern but is hidden, so
  // neither may appear in the answers below.
  for (const char* path : {"old.ts", "src/new.tsx", "robots", ".hidden.ts"}) {
    sandbox_.write(path, "abc");
  }
  // Moving this file 100 seconds into the past fixes the order, which two files written in quick
  // succession would leave to chance.
  date("old.ts", -100s);
  for (const char* pattern : {"*.{ts,tsx}", "*.{ts, tsx }"}) {
    EXPECT_EQ(call("core_glob", {{"pattern", pattern}}).stdout_text, "src/new.tsx\nold.ts")
        << pattern;
  }
  const auto result = call("core_glob", {{"pattern", "*.{ts,tsx}"}});
  EXPECT_EQ(result.response_summary, "2 files");
  EXPECT_EQ(result.data["matches"][0]["size"], 3);
  // Results are relative to the directory searched, hence no "src/" in front.
  EXPECT_EQ(call("core_glob", {{"pattern", "*"}, {"path", "src"}}, Access::Full).stdout_text,
            "new.tsx");
  const auto absent = call("core_glob", {{"pattern", "*"}, {"path", "none"}});
  EXPECT_FALSE(absent.success);
  EXPECT_THAT(absent.stderr_text, StartsWith("Path does not exist: "));
  // The explicit length keeps the NUL byte in the pattern. Cut there, it would be "*" and match
  // the files above.
  EXPECT_EQ(call("core_glob", {{"pattern", std::string("*\0x", 3)}}).response_summary, "0 files");
}

TEST_P(SearchTest, CapsItsResults) {
  for (int index = 0; index < 120; ++index) {
    sandbox_.write(fmt::format("{}.c", index), "hit\nnext\n");
  }
  const auto files = call("core_glob", {{"pattern", "*.c"}});
  EXPECT_EQ(files.data["matches"].size(), 100U);
  // The total goes past the cap with `rg`, which reports all 120 files, while the native search
  // reports the 100 it returns.
  EXPECT_EQ(files.data["total_count"], with_ripgrep() ? 120 : 100);
  EXPECT_EQ(files.data["truncated"], true);

  const auto lines = call("core_grep", {{"pattern", "hit"}, {"context_after", 2}});
  EXPECT_EQ(lines.response_summary, "100 matches");
  EXPECT_EQ(lines.data["truncated"], true);
  // Two lines of context are asked for, but the file ends after one.
  EXPECT_EQ(lines.data["matches"].back()["line"], "1:hit\n2-next");
  // The 100 matches take one line each, without their context: 99 line feeds between them and one
  // before the closing "..." make 100.
  EXPECT_EQ(std::ranges::count(lines.stdout_text, '\n'), 100);
  EXPECT_THAT(lines.stdout_text, EndsWith("\n..."));
}

TEST_P(SearchTest, GivesEachMatchItsContext) {
  // The file name holds colons, a number and a line feed, and the first line holds colons too, so
  // output split at such marks would be misread. The carriage returns must not reach the result.
  sandbox_.write("a:1:\nb", "at 12:30:45\r\nhit\r\nhit\r\n4\n5\n6\n7\nhit");
  const auto result =
      call("core_grep", {{"pattern", "h.t"}, {"context_before", "2"}, {"context_after", 1}});
  EXPECT_EQ(result.data["matches"], must(parse_json(R"([
    {"path": "a:1:\nb", "line_number": 2, "start_row_num": 1, "end_row_num": 3,
     "line": "1-at 12:30:45\n2:hit\n3-hit"},
    {"path": "a:1:\nb", "line_number": 3, "start_row_num": 1, "end_row_num": 4,
     "line": "1-at 12:30:45\n2-hit\n3:hit\n4-4"},
    {"path": "a:1:\nb", "line_number": 8, "start_row_num": 6, "end_row_num": 8,
     "line": "6-6\n7-7\n8:hit"}])")));

  const auto whole =
      call("core_grep",
           {{"pattern", "^5"}, {"context_before", UINT64_MAX}, {"context_after", UINT64_MAX}});
  EXPECT_EQ(whole.data["matches"][0]["end_row_num"], 8);
}

TEST_P(SearchTest, FiltersAndReportsBadPatterns) {
  for (const char* path : {"src/a.c", "src/a.h", "b.c", ".c"}) sandbox_.write(path, "-a.b(\n");
  // The text starts with a dash, which a command line could take for an option, and its open
  // parenthesis is not a valid regex, so it is found only if passed on as literal text.
  const auto grep = [&](const char* key, const char* value) {
    return call("core_grep", {{"pattern", "-a.b("}, {"literal_text", true}, {key, value}})
        .stdout_text;
  };
  EXPECT_EQ(grep("include", "src/*.c"), "src/a.c:1:-a.b(");
  // When the path is the file itself, the relative path is empty and the line starts with the
  // colon.
  EXPECT_EQ(grep("path", "b.c"), ":1:-a.b(");
  EXPECT_THAT(grep("include", "*.{c, h }"), AllOf(HasSubstr("src/a.c:"), HasSubstr("src/a.h:")));
  // A pattern that rg refuses fails with its message, and does not fall back.
  const std::string refused = call("core_grep", {{"pattern", "a.b("}}).stderr_text;
  if (with_ripgrep()) {
    EXPECT_THAT(refused, StartsWith("regex parse error:"));
  } else {
    EXPECT_EQ(refused, "Failed to compile regex pattern");
  }
  // Cut at its NUL byte, this pattern would be "a", which occurs in the files above.
  EXPECT_EQ(call("core_grep", {{"pattern", std::string("a\0z", 3)}}).response_summary, "0 matches");

  // Nested stars over a long run of one letter, with no "c" to finish on, make a backtracking
  // engine try exponentially many splits.
  sandbox_.write("slow", repeated("a", 100000));
  EXPECT_EQ(call("core_grep", {{"pattern", "(a*)*c"}}).response_summary, "0 matches");
}

TEST_P(SearchTest, NeverLooksThroughALinkOutOfTheWorkspace) {
  sandbox_.write(sandbox_.home() / "secret", "key\n");
  fs::create_symlink(sandbox_.home(), "docs");
  // With this configuration `rg` would follow links, so the search has to keep it from taking
  // effect.
  sandbox_.set_variable("RIPGREP_CONFIG_PATH", sandbox_.write("../options", "--follow\n"));
  // Printed line by line, the second half of this name would read as a path through the link.
  const std::string decoy = "x\n" + absolute("docs/secret");
  sandbox_.write(decoy, "");

  // The file with the line feed in its name comes back as one result, and the real secret behind
  // the link does not appear.
  EXPECT_EQ(call("core_glob", {{"pattern", "secret"}}).stdout_text, decoy);
  EXPECT_EQ(call("core_grep", {{"pattern", "key"}}).stdout_text, "");
}

TEST_F(ListingTest, OneSlowMatchDoesNotOutlastTheCall) {
  // The fixed seed gives the same line in each run.
  std::mt19937 random(1);
  std::string line(100000, 'a');
  for (char& letter : line) letter = "ab"[random() % 2];
  sandbox_.write("f", line + "!");
  // Hides `rg`, so that the native search does the matching.
  sandbox_.set_variable("PATH", sandbox_.home());
  EXPECT_EQ(call("core_grep", {{"pattern", "^[ab]*[ab]{200}!"}}).response_summary, "1 matches");

  // The pattern needs 5000 counted letters and then a "c", which the line lacks, so no early match
  // can end the work before the 50 ms are over.
  const std::string arguments = dump_json({{"pattern", "a" + repeated("[ab]{1000}", 5) + "c"}});
  const Context brief = sandbox_.context().with_timeout(50ms);
  EXPECT_EQ(tool("core_grep")->execute(arguments, {Access::Workspace, scope_}, brief).stderr_text,
            "operation timed out");
}

// Its time passes only by being asked for.
class HastyClock final : public Clock {
 public:
  // Successive readings give 0, 10, 20 and 30 seconds, so a 30 second limit is reached after a few
  // checks without real waiting.
  Instant now() const override { return Instant(10s * readings_++); }

 private:
  mutable std::atomic<int> readings_ = 0;
};

TEST_P(SearchTest, EndsAtItsTimeLimit) {
  for (const char* path : {"a", "b", "c", "d"}) sandbox_.write(path, "x");
  // Opening a pipe that has no writer blocks, so `rg` given this path hangs until the time limit
  // ends it.
  ASSERT_EQ(mkfifo("pipe", 0600), 0);
  HastyClock clock;
  const Context context(std::make_shared<Environment>(sandbox_.context().environment()), clock);
  const auto search = [&](const char* name, const char* path) {
    return tool(name)->execute(dump_json({{"pattern", "x"}, {"path", path}}),
                               {Access::Workspace, scope_}, context);
  };
  EXPECT_EQ(search("core_glob", ".").stderr_text, "Search timed out after 30s");
  EXPECT_EQ(search("core_grep", with_ripgrep() ? "pipe" : ".").stderr_text,
            "Search timed out after 30s");
}

TEST_F(ListingTest, TheNativeSearchAnswersWhatRipgrepLeavesOut) {
  // `rg` obeys this file and would skip the whole tree, yet the expected answer is the same
  // whether or not it is installed.
  sandbox_.write(".ignore", "*\n");
  for (const char* path : {"old", "target", "node_modules/a", ".cache/a"}) {
    sandbox_.write(path, "hit\n");
  }
  sandbox_.write("binary", "hit\n\xFF");
  // This file is 4 bytes over 1 MiB. It is missing from the answer, as are the one with an invalid
  // UTF-8 byte and those under `node_modules` and `.cache`.
  sandbox_.write("large", "hit\n" + repeated("x", 1 << 20));
  date("old", -100s);
  EXPECT_EQ(call("core_grep", {{"pattern", "hit"}}).stdout_text, "target:1:hit\nold:1:hit");
}

}  // namespace
}  // namespace zelvane::tools
