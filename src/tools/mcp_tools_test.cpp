/*
 * Runs append_mcp_tools against live bash processes that play the servers. A test writes each tool
 * listing itself and, since a call's arguments come back as its result, the reply too. The fixture
 * gathers the tools of all servers in one list, but call() reaches only its first tool, so a
 * server must be added before it.
 */
#include "tools/mcp_tools.h"

#include "testing/expect.h"
#include "testing/sandbox.h"
#include "tools/builtin/factories.h"

namespace zelvane::tools {
namespace {

using namespace zelvane::testing;

// Lists the tools in $1, and answers each call with its arguments as the result.
constexpr char MIRROR[] = R"sh(
  reply() { echo "{\"jsonrpc\":\"2.0\",\"id\":$((++id)),\"result\":$1}"; }
  read -r; reply {}; read -r; read -r; reply "{\"tools\":$1}"
  while read -r call; do call=${call#*\"arguments\":}; reply "${call%,\"name\":*}"; done
)sh";

class McpToolsTest : public ::testing::Test {
 protected:
  void add_server(std::string name, std::string listing) {
    const auto server = must(mcp::McpClient::start(
        std::move(name), {.command = "bash", .args = {"-c", MIRROR, "mirror", std::move(listing)}},
        {}, sandbox.context()));
    append_mcp_tools(tools, {&server, 1});
  }

  ToolResult call(std::string_view arguments) {
    return tools.at(0)->execute(arguments, {Access::Workspace, scope}, sandbox.context());
  }

  // Members are destroyed last to first, so the tools go before the scope and the sandbox they ran
  // in.
  Sandbox sandbox;
  SessionScope scope;
  ToolList tools;
};

TEST_F(McpToolsTest, NamesAreUniqueAndAcceptableToProviders) {
  const std::string lengthy(70, 'x');
  tools.push_back(make_ls_tool({}));
  add_server("core", R"([{"name":"ls"},{"name":"core.ls"},{"name":"corely"},{}])");
  add_server("skill:文档", R"([{"name":"find it-now"}])");
  add_server(lengthy, R"([{"name":"a"},{"name":"b"}])");

  std::vector<std::string> names;
  for (const ToolPtr& tool : tools) names.push_back(tool->name());
  // The built-in tool holds core_ls, so the server's ls and core.ls take _2 and _3; corely already
  // starts with the server's name and gets no prefix. In "skill:文档" three characters become three
  // underscores, and the separator is the fourth. A name ends at 64 characters, suffix included:
  // 62 + 2.
  EXPECT_THAT(names, ElementsAre("core_ls", "core_ls_2", "core_ls_3", "corely",
                                 "core_unknown_mcp_tool", "skill____find_it-now",
                                 lengthy.substr(0, 64), lengthy.substr(0, 62) + "_2"));
  // An entry without description or schema still gets an empty text and an object type.
  EXPECT_EQ(dump_json(tools[1]->definition()),
            R"({"function":{"description":"","name":"core_ls_2",)"
            R"("parameters":{"type":"object"}},"type":"function"})");
}

TEST_F(McpToolsTest, JoinsTheTextsOfAReplyAndLaysOutJson) {
  add_server("s", R"([{"name":"t"}])");
  // Parts without a text are skipped and the joined text is trimmed. JSON is laid out with sorted
  // keys, even when wrapped in a JSON string, but a wrapped number or broken JSON stays as
  // written.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"([{"text":" a"},{"type":"image"},5,{"text":"b "}])", "ab"},
      {R"([{"text":"{\"b\":1,\"a\":2}"}])", "{\n  \"a\": 2,\n  \"b\": 1\n}"},
      {R"([{"text":"\"[1]\""}])", "[\n  1\n]"},
      {R"([{"text":"\"1\""}])", "\"1\""},
      {R"([{"text":"[broken"}])", "[broken"},
      {"null", ""},
  };
  for (const auto& [content, output] : cases) {
    const ToolResult result = call(fmt::format(R"({{"content":{}}})", content));
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.stdout_text, output);
    EXPECT_EQ(result.data["content"], output);
  }
}

TEST_F(McpToolsTest, FailuresBecomeFailedResults) {
  add_server("s", R"([{"name":"t"}])");
  const ToolResult refused = call(R"({"content":[{"text":"no"}],"isError":true,"query":"why"})");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.stderr_text, "no");
  EXPECT_EQ(refused.input_summary, "why");
  EXPECT_EQ(refused.data["is_error"], true);

  const ToolResult unreadable = call(R"({"a":1,})");
  EXPECT_FALSE(unreadable.success);
  EXPECT_THAT(unreadable.stderr_text, HasSubstr("at line 1"));

  // No time is left from the start, yet the failed result still names its tool.
  const ToolResult late = tools[0]->execute("{}", {Access::Workspace, scope},
                                            sandbox.context().with_timeout(Duration::zero()));
  EXPECT_FALSE(late.success);
  EXPECT_EQ(dump_json(late.data), R"({"is_error":true,"tool_name":"s_t"})");
}

TEST_F(McpToolsTest, TheSchemaDecidesWhichArgumentIsTheKeyPath) {
  add_server("s", R"([{"inputSchema":{"properties":{"command":{},"prompt":{}}}},)"
                  R"({"inputSchema":{"properties":{"path":{},"pattern":{}}}},)"
                  R"({"inputSchema":{"properties":{"query":{}}}},{}])");
  std::vector<std::string> keys;
  for (const ToolPtr& tool : tools) {
    keys.push_back(tool->key_path(
        R"({"command":"run","prompt":"ask","path":"/src","pattern":"*.c"})", Access::Full));
  }
  // All four tools get the same arguments, so only the schemas differ: prompt goes before command,
  // a declared but absent query gives "*", and without a schema prompt is still found.
  EXPECT_THAT(keys, ElementsAre("ask", "/src :: *.c", "*", "ask"));

  // Only what is shown is cut; an answer is remembered under the whole of it.
  const std::string prompt = "deploy --cluster=prod-eu-west-1 " + std::string(40, 'x') +
                             " --service=identity-admin --confirm";
  const std::string arguments = dump_json({{"prompt", "  " + prompt + "\n"}, {"url", "u"}});
  // 30 columns of the start, 3 dots and 31 columns of the end make 64.
  EXPECT_EQ(tools[0]->key_path(arguments, Access::Full),
            "deploy --cluster=prod-eu-west-...ervice=identity-admin --confirm");
  EXPECT_EQ(tools[0]->approval_key(arguments, Access::Full), prompt);
  // Nor is it spaced anew: a line break may start another command.
  EXPECT_EQ(tools[0]->approval_key(R"({"prompt":"deploy\nrm -rf /"})", Access::Full),
            "deploy\nrm -rf /");
}

}  // namespace
}  // namespace zelvane::tools
