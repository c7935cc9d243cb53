/*
 * Checks how one skill file is parsed and how a scan merges the skills of the home folder and the
 * workspace. The parsing cases write their text to one fixed path in a sandbox and compare the
 * fields or the error message that come back. The scanning cases lay out whole folders and depend
 * on the current directory, which the scan takes as the workspace.
 */
#include "skills/registry.h"

#include <sys/stat.h>

#include "testing/expect.h"
#include "testing/sandbox.h"

namespace zelvane::skills {
namespace {

using namespace zelvane::testing;

class SkillTest : public ::testing::Test {
 protected:
  // Each call overwrites the same SKILL.md, but other files put in the review folder stay, so they
  // count in later calls of the same test.
  Result<Skill> parse(std::string_view text) {
    return parse_skill_file(sandbox_.write("review/SKILL.md", text),
                            sandbox_.workspace() / "review");
  }

  Sandbox sandbox_;
};

TEST_F(SkillTest, ReadsEveryField) {
  const Skill skill = must(parse(R"(Prose first.
---
name: 007
description: before --- after
argument-hint: "null"
context: ~
disable-model-invocation: TRUE
user-invocable: false
allowed-tools: &tools [core_view, 1.50]
mcp-server: {command: serve, args: [--fast]}
other: {list: *tools, quoted: "1", nothing: }
---

 Step one.
---
Step two.
)"));
  const SkillManifest& manifest = skill.manifest;
  EXPECT_EQ(manifest.name, "007");
  EXPECT_EQ(manifest.description, "before --- after");
  EXPECT_EQ(manifest.argument_hint, "null");
  EXPECT_EQ(manifest.context, std::nullopt);
  EXPECT_EQ(manifest.disable_model_invocation, true);
  EXPECT_EQ(manifest.user_invocable, false);
  EXPECT_THAT(manifest.allowed_tools.value(), ElementsAre("core_view", "1.50"));
  EXPECT_THAT(manifest.mcp_server.value().args, ElementsAre("--fast"));
  // An alias is typed by where it is used: the 1.50 that allowed-tools keeps as text is the number
  // 1.5 here.
  EXPECT_EQ(dump_json(manifest.extra),
            R"({"other":{"list":["core_view",1.5],"nothing":null,"quoted":"1"}})");
  EXPECT_EQ(skill.instruction, "Step one.\n---\nStep two.");
}

TEST_F(SkillTest, FillsInTheNameAndAServerScript) {
  EXPECT_EQ(must(parse("--- {name: inline} --- body")).instruction, "body");
  EXPECT_FALSE(must(parse("---\nname: a\n---")).manifest.mcp_server);

  sandbox_.write("review/index.py", "");
  EXPECT_EQ(must(parse("---\nname: a\n---")).manifest.mcp_server.value().command, "python");

  // index.py is still there, so this also shows that index.js goes first.
  const fs::path script = sandbox_.write("review/index.js", "");
  // A byte order mark and CRLF line ends are accepted, and a name key without a value takes the
  // folder's name.
  const Skill skill = must(parse("\xEF\xBB\xBF---\r\nname:\r\n---\r\na\r\nb\r\n"));
  EXPECT_EQ(skill.manifest.name, "review");
  EXPECT_EQ(skill.instruction, "a\r\nb");
  EXPECT_EQ(skill.manifest.mcp_server.value().command, "node");
  EXPECT_THAT(skill.manifest.mcp_server.value().args, ElementsAre(script.string()));
}

TEST_F(SkillTest, RefusesBadFrontMatter) {
  EXPECT_EQ(error_of(parse("")).message(), "Missing YAML frontmatter");
  EXPECT_EQ(error_of(parse("---\nname: a\n")).message(), "Malformed frontmatter");

  // Each level names the one before it twice, so k59 would expand to 2^59 copies of x from about
  // sixty short lines.
  std::string explosion = "name: a\nk0: &k0 x\n";
  for (int level = 1; level < 60; ++level) {
    explosion += fmt::format("k{0}: &k{0} [*k{1}, *k{1}]\n", level, level - 1);
  }
  // No nesting here, but 50 aliases of a 100,000 character text would come to 5,000,000
  // characters.
  std::string copies = "name: a\nlong: &l " + std::string(100'000, 'x') + "\n";
  for (int copy = 0; copy < 50; ++copy) copies += fmt::format("k{}: *l\n", copy);
  const std::string cases[] = {"",
                               "description: d",
                               "- name",
                               "name: [a]",
                               "name: a\ncontext: x\ncontext: y",
                               "name: a\nallowed-tools: one",
                               "name: a\nuser-invocable: 'true'",
                               "name: a\nmcp-server: {}",
                               "name: a\nloop: &l [*l]",
                               "name: a\n--- {name: b}",
                               "name: a\ndeep: " + std::string(200'000, '['),
                               explosion,
                               copies};
  for (const std::string& front_matter : cases) {
    EXPECT_EQ(error_of(parse("---\n" + front_matter + "\n---\n")).message(),
              "Failed to parse YAML frontmatter")
        << front_matter.substr(0, 40);
  }
}

TEST_F(SkillTest, ScansHomeThenWorkspace) {
  const fs::path home = sandbox_.home() / ".zelv/skills";
  sandbox_.write(home / "z/SKILL.md", "---\nname: deploy\n---\nhome");
  sandbox_.write(home / "SKILL.md", "---\nname: zeta\n---\n");
  sandbox_.write(".zelv/skills/a/SKILL.md", "---\nname: deploy\n---\nworkspace");
  sandbox_.write(".zelv/skills/.b/SKILL.md", "---\nname: alpha\n---\n");
  sandbox_.write(".zelv/skills/broken/SKILL.md", "no front-matter");
  fs::create_directory(".zelv/skills/pipe");
  // Opening a pipe to read would wait for a writer and hang the scan if it were not opened with
  // O_NONBLOCK; it is then refused as not a regular file.
  ASSERT_EQ(mkfifo(".zelv/skills/pipe/SKILL.md", 0600), 0);

  const SkillRegistry registry = scan_skills(sandbox_.context().environment());
  std::vector<std::string> names;
  for (const Skill& skill : registry.list()) names.push_back(skill.manifest.name);
  ASSERT_THAT(names, ElementsAre("alpha", "deploy", "zeta"));
  // Both roots hold a "deploy"; the workspace is scanned later, so its skill wins.
  EXPECT_EQ(registry.get("deploy")->instruction, "workspace");
  EXPECT_FALSE(registry.get("zeta")->base_dir);
  EXPECT_EQ(registry.get("Deploy"), nullptr);
}

// Where the workspace is the home folder, its skills folder is the user's own.
TEST_F(SkillTest, TheHomeAsTheWorkspaceHoldsOnlyTheUsersSkills) {
  sandbox_.write(sandbox_.home() / ".zelv/skills/own/SKILL.md", "---\nname: own\n---\n");
  fs::current_path(sandbox_.home());
  const SkillRegistry registry = scan_skills(sandbox_.context().environment());
  // Restored before the assertions, as a failed ASSERT returns from the test at once.
  fs::current_path(sandbox_.workspace());
  ASSERT_EQ(registry.list().size(), 1);
  // The size alone would not show a second scan of the same folder, since skills of one name
  // collapse into one; the origin would then be Workspace.
  EXPECT_EQ(registry.get("own")->origin, SkillOrigin::User);
}

}  // namespace
}  // namespace zelvane::skills
