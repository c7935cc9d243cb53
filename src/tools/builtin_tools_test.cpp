/*
 * Checks what the built-in tools have in common: reading arguments that are nearly JSON, naming
 * and summarizing calls, keeping paths inside the workspace, and the form of results. Argument
 * reading is tested on a small record of its own, apart from the real tools. The other tests
 * mostly run tools through the fixture's sandbox and compare whole results or messages, so a
 * change of wording or of field order shows up here.
 */
#include "base/utf8.h"
#include "testing/tool_fixture.h"
#include "tools/builtin_tool.h"

namespace zelvane::tools {
namespace {

using namespace zelvane::testing;
using ::testing::MatchesRegex;

// Covers three kinds of field: a required one, an optional one that is left out of the output when
// empty, and one with a default that is written even when it was not given.
struct Sample {
  std::string text;
  std::optional<std::uint64_t> count;
  bool flag = false;

  // The order matters, because arguments given as an array are matched to the fields by position.
  static constexpr auto fields() {
    return std::tuple{field("text", &Sample::text).required(),
                      field("count", &Sample::count).read_with(read_optional_count),
                      field("flag", &Sample::flag).read_with(read_flag)};
  }
};

TEST(ToolArguments, ReadsWhatIsNearlyJson) {
  // A code fence, trailing commas, raw control characters in strings and missing closing brackets
  // are repaired. The ",]" inside the string must survive, since only commas outside strings are
  // surplus. Of two equal keys the last counts, even if the first has the wrong type. A missing
  // value, words after the object and a no-break space between tokens stay errors.
  const std::pair<const char*, const char*> cases[] = {
      {"```json\n{\"text\": \"a\"}\n```", R"({"text":"a","flag":false})"},
      {"{\"text\": \"a\\\"\n\t\x01,]\",\u00A0}", nullptr},
      {"{\"text\": \"a\\\"\n\t\x01,]\",\n},", R"({"text":"a\"\n\t\u0001,]","flag":false})"},
      {R"({"text": "a", "x": [{"y": 1},)", R"({"text":"a","flag":false})"},
      {R"({"text": "a", "count": 5)", R"({"text":"a","count":5,"flag":false})"},
      {R"({"text": 1, "text": "b", "count": "+50", "flag": "YES"})",
       R"({"text":"b","count":50,"flag":true})"},
      {R"(["a", null, "0"])", R"({"text":"a","flag":false})"},
      {R"({"text":)", nullptr},
      {R"({"text": "a"} word)", nullptr},
      {"", nullptr},
  };
  for (const auto& [arguments, expected] : cases) {
    const auto parsed = parse_tool_args<Sample>(arguments);
    if (expected) {
      // Writing the record back shows the parsed values in a single comparison: unknown keys such
      // as "x" are gone and an empty `count` is absent.
      EXPECT_EQ(write_json_text(must(parsed)), expected);
    } else {
      EXPECT_THAT(error_of(parsed).message(),
                  MatchesRegex("Failed to parse tool arguments. first_error=.*; "
                               "after_repair_error=.* column [0-9]+"));
    }
  }
  // Input that ends inside a string is not closed, unlike a missing bracket, because the shortened
  // text would then pass for the whole.
  EXPECT_THAT(error_of(parse_tool_args<Sample>(R"({"text": "cut)")).message(),
              EndsWith(R"(ensure JSON escaping (\\n, \\", \\\\).)"));
}

TEST(ToolArguments, RefusesValuesOfTheWrongForm) {
  // These parse as JSON but do not fit the record. 18446744073709551616 is 2^64, one more than
  // `count` can hold, and a fourth array element has no field to go to. The readers are lenient
  // only in part: "+50" is a number but " 5" is not, and `flag` takes "0" as text but refuses the
  // number 1 and null.
  for (const char* arguments :
       {R"({"Text": "a"})", R"("{\"text\": \"a\"}")", R"(["a", 1, true, 4])", R"(["a", " 5"])",
        R"(["a", -1])", R"(["a", 5.5])", R"(["a", "18446744073709551616"])", R"(["a", 1, "on"])",
        R"(["a", 1, 1])", R"(["a", 1, null])"}) {
    EXPECT_EQ(error_of(parse_tool_args<Sample>(arguments)).message(),
              "Failed to deserialize tool arguments")
        << arguments;
  }
}

using BuiltinToolsTest = ToolFixture;

TEST_F(BuiltinToolsTest, EveryToolDescribesItselfAndAnswersBadArguments) {
  const ToolList tools = build_builtin_tools(std::make_shared<skills::SkillRegistry>(), {},
                                             mcp::WorkspaceServers::Started);
  // The list is written out by hand in name order, so this catches a tool inserted at the wrong
  // place.
  EXPECT_TRUE(std::ranges::is_sorted(tools, {}, &CoreTool::name));
  for (const ToolPtr& each : tools) {
    const Json& function = each->definition().at("function");
    EXPECT_EQ(function.at("name"), each->name());
    EXPECT_FALSE(function.at("parameters").at("properties").empty());

    const ToolResult result =
        each->execute("no JSON", {Access::Workspace, scope_}, sandbox_.context());
    EXPECT_FALSE(result.success);
    EXPECT_THAT(result.response_summary.value(), MatchesRegex("[0-9]+\\.[0-9][0-9] s"));
    // The arguments come back as they were sent, so the caller can see what could not be read.
    EXPECT_EQ(dump_json(result.data), R"({"arguments":"no JSON"})");
    // With nothing readable to name the call by, its key path is "*".
    EXPECT_EQ(result.key_path, "*");
  }
}

TEST_F(BuiltinToolsTest, NamesCalls) {
  const std::string root = sandbox_.workspace();
  // A path inside the workspace becomes absolute and normalized, so " a/../b " gives the root plus
  // "/b", while one that leads outside stays as given. Searches add their pattern after "::", or
  // "*" when there is none.
  const std::tuple<const char*, const char*, std::string> cases[] = {
      {"core_view", R"({"file_path": " a/../b "})", root + "/b"},
      {"core_view", R"({"file_path": "../b"})", "../b"},
      {"core_write", "{\"file_path\": \"a\", \"content\": [\"\n\"]}", root + "/a"},
      {"core_ls", "{}", root},
      {"core_grep", R"({"pattern": " x "})", root + " :: x"},
      {"core_glob", R"({"path": "src"})", root + "/src :: *"},
      {"core_fetch", R"({"url": " http://a "})", "http://a"},
      {"core_use_skill", R"({"skill_name": "a\n b"})", "a b"},
  };
  for (const auto& [name, arguments, key] : cases) {
    EXPECT_EQ(tool(name)->key_path(arguments, Access::Workspace), key) << arguments;
  }
  // The tool's name is recognized by a part of it and regardless of case, without a definition to
  // consult.
  EXPECT_EQ(summarize_tool_args("Run_BASH", R"({"cmd": "ls  -l"})", nullptr, Access::Workspace),
            "ls -l");
  // A path that is not a string gives no name, and a tool of an unknown kind is not named by its
  // "url".
  EXPECT_EQ(summarize_tool_args("other", R"({"path": 1, "url": "u"})", nullptr, Access::Workspace),
            "*");
}

TEST(Summaries, KeepTheStartOfAnInputAndTheEndOfAnOutput) {
  EXPECT_EQ(summarize_tool_input(repeated("é", 300)), repeated("é", 300));
  // The limit is 300 characters, not bytes: 297 are kept and the dots fill the other three.
  EXPECT_EQ(summarize_tool_input(repeated("é", 301)), repeated("é", 297) + "...");
  EXPECT_EQ(summarize_tool_output("a" + repeated("é", 300)), repeated("é", 300));
  // White space is collapsed before the cut; otherwise the 9000 line feeds would push out the "a".
  EXPECT_EQ(summarize_tool_output("a" + repeated("\n", 9000) + "b "), "a b");
  EXPECT_EQ(summarize_tool_output(" "), "no output");
  // However much of the end white space takes, the summary is the end of the whole collapsed text.
  for (const std::string& output :
       {repeated("word ", 400), repeated("a" + repeated(" ", 7), 300), repeated("中 \n\t", 500),
        repeated("x", 599) + repeated(" ", 2000) + repeated("y ", 150)}) {
    // The last sample shows the edge: its end collapses to 299 characters, so the 2000 spaces
    // before it must count as the one character that completes the 300.
    EXPECT_EQ(summarize_tool_output(output), last_chars(collapse_white_space(output), 300));
  }
}

TEST_F(BuiltinToolsTest, NoPathLeavesTheWorkspace) {
  sandbox_.write(sandbox_.home() / "secret", "key");
  sandbox_.write("inner/file", "");
  fs::create_symlink(sandbox_.home(), "docs");
  // The target does not exist, so a check that looks only at existing files would let a write
  // create it outside.
  fs::create_symlink("../../home/new", "inner/dangling");
  // Taken as text, "docs/.." is the workspace, but through the link it is the parent of the home
  // directory, so "hop/home/secret" reaches the secret.
  fs::create_symlink("docs/..", "hop");
  fs::create_symlink("inner", "alias");

  // "workspace2" begins with the workspace's own name, which would fool a plain prefix comparison.
  // The explicit length of 15 keeps the NUL byte and what follows it in the path.
  for (const std::string& path :
       {std::string("../home/secret"), absolute("../home/secret"),
        absolute("").append("/../workspace2/x"), std::string("..\0/home/secret", 15),
        std::string("docs/secret"), std::string("docs/a/b"), std::string("inner/dangling"),
        std::string("hop/home/secret")}) {
    // One object serves the five tools and the listing, since keys that a tool does not know are
    // ignored.
    const Json arguments = {{"file_path", path},
                            {"path", path},
                            {"pattern", "key"},
                            {"content", "x"},
                            {"new_string", "x"}};
    for (const char* name : {"core_view", "core_write", "core_edit", "core_glob", "core_grep"}) {
      EXPECT_EQ(call(name, arguments).stderr_text,
                fmt::format("Path '{}' is outside the workspace '{}'", path,
                            sandbox_.workspace().string()));
    }
    EXPECT_EQ(call("core_ls", arguments).stderr_text, "Path is outside workspace: " + path);
  }
  // The write and edit calls above were aimed at this file, so its content shows that they were
  // refused before touching it.
  EXPECT_EQ(sandbox_.read(sandbox_.home() / "secret"), "key");
  EXPECT_EQ(call("core_grep", {{"pattern", "key"}}).stdout_text, "");
  // A path may leave the workspace and come back, as its end decides. The link stays in the result
  // by its own name, "alias", instead of being replaced by its target.
  EXPECT_EQ(must(resolve_in_workspace("../workspace//alias/./file/", Access::Workspace)),
            absolute("alias/file"));
}

TEST_F(BuiltinToolsTest, FullAccessOnlyLiftsTheConfinement) {
  EXPECT_EQ(must(resolve_in_workspace("src/a.c", Access::Full)), absolute("src/a.c"));
  EXPECT_EQ(must(resolve_in_workspace("../home", Access::Full)), sandbox_.home());
  // The parent of the root directory is the root itself.
  EXPECT_EQ(must(resolve_in_workspace("/../..", Access::Full)), "/");
  // A NUL byte is refused even with full access, since system calls would end the path there.
  EXPECT_FALSE(resolve_in_workspace(std::string_view("a\0b", 3), Access::Full));
}

TEST_F(BuiltinToolsTest, ACancelledCallChangesNothing) {
  std::stop_source stop;
  // The stop is requested before the call, so `execute` reads the arguments and then fails its
  // check without reaching `run`.
  stop.request_stop();
  const auto result = tool("core_write")
                          ->execute(R"(["a", "x"])", {Access::Workspace, scope_},
                                    sandbox_.context().with_stop(stop.get_token()));
  EXPECT_FALSE(result.success || fs::exists("a"));
}

TEST_F(BuiltinToolsTest, TodoListComesBackInTheResult) {
  const std::string list =
      R"([{"content": "Run", "status": "in_progress", "activeForm": "Running", "id": 1}])";
  // The list is accepted both as an array and as a string that holds the array's JSON. The unknown
  // "id" is dropped in either case.
  for (const Json& todos : {must(parse_json(list)), Json(list)}) {
    EXPECT_EQ(
        write_tool_result_json(call("core_todo_write", {{"todos", todos}})),
        R"({"version":1,"tool_name":"core_todo_write","kind":"Todo","operation":"Todo",)"
        R"("key_path":"Running","success":true,"requires_confirmation":false,"executed":true,)"
        R"("response_summary":"1 items","input_summary":"Running","output_summary":"no output",)"
        R"("stdout":"","stderr":"","data":{"todos":[)"
        R"({"activeForm":"Running","content":"Run","status":"in_progress"}]}})");
  }
  const auto with_todos = [&](const char* todos) {
    return call("core_todo_write", {{"todos", todos}});
  };
  // With no item in progress the call is named by the number of items, whereas above it took the
  // active form "Running". Items may be arrays by position, and a status may be an object with its
  // name as the key.
  EXPECT_EQ(with_todos(R"([["a", "pending", "b"], ["c", {"completed": null}, "d"]])").key_path,
            "2 todos");
  EXPECT_FALSE(with_todos(R"([["a", "done", "b"]])").success);
}

TEST_F(BuiltinToolsTest, LoadsOnlyTheSkillsThatTheModelMayUse) {
  // The skill is known by the name in its header, "demo", not by its directory "a".
  sandbox_.write(".zelv/skills/a/SKILL.md", "---\nname: demo\n---\nStep one.\n");
  sandbox_.write(".zelv/skills/b/SKILL.md",
                 "---\nname: manual\ndisable-model-invocation: true\n---");

  const auto loaded = call("core_use_skill", {{"skill_name", "demo"}, {"request", "fix it"}});
  // The length 9 is that of "Step one." alone, without the tags, the line feed or the user's
  // request.
  EXPECT_EQ(
      dump_json(loaded.data),
      R"({"context":"transient","description":"No description provided","instruction":)"
      R"("<skill_instruction name=\"demo\">\nStep one.\n</skill_instruction>\n\nUser request: fix it",)"
      R"("instruction_length":9,"response_summary":"4 lines","skill_name":"demo"})");

  // No skill called "switched-off" is written here, so the disabled list must be consulted before
  // the lookup. "Demo" shows that names are matched by case.
  for (const auto& [name, reason] : {std::pair{"switched-off", "is disabled"},
                                     {"Demo", "not found"},
                                     {"manual", "has disabled model invocation"}}) {
    const auto refused = call("core_use_skill", {{"skill_name", name}});
    EXPECT_FALSE(refused.success);
    EXPECT_THAT(refused.response_summary.value(),
                StartsWith(fmt::format("Skill '{}' {}", name, reason)));
    EXPECT_EQ(refused.data.at("skill_name"), name);
  }
}

}  // namespace
}  // namespace zelvane::tools
