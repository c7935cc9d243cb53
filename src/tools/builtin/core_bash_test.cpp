#include "config/builtin_config.h"
#include "testing/expect.h"
#include "testing/sandbox.h"
#include "tools/builtin/factories.h"

namespace zelvane::tools {
namespace {

using namespace zelvane::testing;

class BashToolTest : public ::testing::Test {
 protected:
  ToolResult call(Json arguments, Access access = Access::Workspace,
                  Approval approval = Approval::Unchecked) {
    return make_bash_tool(settings_)->execute(dump_json(arguments), {access, scope_, approval},
                                              sandbox_.context());
  }

  Sandbox sandbox_;
  SessionScope scope_;
  config::ToolBashConfig settings_ = must(config::builtin_config())->core_bash;
};

TEST_F(BashToolTest, ReportsWhatACommandDid) {
  const auto result = call({{"command", " echo hi;\n exit 2 "}, {"timeout", "60000"}});
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.stdout_text, "hi\n\nExit code 2");
  EXPECT_EQ(result.key_path, "echo hi;\nexit 2");
  EXPECT_EQ(result.input_summary, "echo hi;\n exit 2");
  EXPECT_THAT(dump_json(result.data),
              ::testing::MatchesRegex(
                  R"(\{"command":" echo hi;\\n exit 2 ","end_time":[0-9]+,"executed":true,)"
                  R"("exit_code":2,"interrupted":false,"requires_confirmation":false,)"
                  R"("response_summary":"[0-9]+\.[0-9][0-9] s","start_time":[0-9]+\})"));

  const auto long_one = call({{"command", ": " + std::string(298, 'a') + "z"}});
  EXPECT_TRUE(long_one.success);
  EXPECT_EQ(long_one.input_summary,
            ": " + std::string(146, 'a') + "..." + std::string(148, 'a') + "z");
}

TEST_F(BashToolTest, RefusesABannedProgramAnywhereInTheLine) {
  const auto refused = call({{"command", "touch ran; rm x; /usr/bin/wget u"}});
  EXPECT_EQ(refused.stdout_text, "Command '/usr/bin/wget' is not allowed");
  EXPECT_FALSE(refused.success || refused.executed || fs::exists("ran"));

  // A program that only running the line tells may be a banned one: it is asked for.
  const auto unknown = call({{"command", "touch ran; {wget,u}"}});
  EXPECT_TRUE(unknown.requires_confirmation && !unknown.executed && !fs::exists("ran"));
  EXPECT_THAT(unknown.stdout_text, StartsWith("Command '{wget,u}' requires confirmation."));

  EXPECT_TRUE(call({{"command", "echo wget 'a; nc'"}}).success);
  EXPECT_TRUE(call({{"command", "alias"}}, Access::Full).success);
}

TEST_F(BashToolTest, AsksBeforeAListedProgram) {
  sandbox_.write("precious", "");
  for (const char* command : {"rm precious", "echo; env /bin/RM precious", "ls $(mv precious x)"}) {
    const auto asked = call({{"command", command}}, Access::Full);
    EXPECT_TRUE(asked.success && asked.requires_confirmation && !asked.executed) << command;
  }
  EXPECT_TRUE(fs::exists("precious"));
  // What the model writes does not stand for the session's verdict.
  EXPECT_TRUE(call({{"command", "rm precious"}, {"confirmed", true}}).requires_confirmation);
  EXPECT_TRUE(call({{"command", "rm precious"}}, Access::Workspace, Approval::Allowed).executed);
  EXPECT_FALSE(fs::exists("precious"));

  settings_.need_confirm_commands = {"git"};
  EXPECT_THAT(call({{"command", "echo; git status"}}).stdout_text,
              StartsWith("Command 'git' requires confirmation."));
}

TEST_F(BashToolTest, JudgesALineOnceForTheSession) {
  settings_.need_confirm_commands = {"rm", "/usr/bin/Git"};
  const auto tool = make_bash_tool(settings_);
  struct Case {
    std::string_view arguments;
    Access access;
    bool asks_always;
    std::vector<std::string> asks;
  };
  const Case cases[] = {
      {R"({"command":"echo 'Remove rm x' # rm y"})", Access::Workspace, false, {}},
      {R"({"command":"echo 'rm x'; ls wget"})", Access::Workspace, false, {"cmd:rm", "cmd:wget"}},
      {R"({"command":"ls WGET; RM x"})", Access::Workspace, false, {"cmd:rm"}},
      {R"({"command":"ls wget"})", Access::Full, false, {}},
      {R"({"command":"cd x && A=1 \rm y; rm z"})", Access::Workspace, false, {"cmd:rm"}},
      {R"({"command":"sudo git pull | rm"})", Access::Full, false, {"cmd:git", "cmd:rm"}},
      {R"({"command":"wget u"})", Access::Full, false, {}},
      {R"({"command":"rm x"})", Access::Workspace, true, {"cmd:rm"}},
      {R"({"command":"rm x; ls"})", Access::Workspace, true, {"cmd:rm", "line:rm x; ls"}},
      {R"({"command":"rm x; > y"})", Access::Workspace, true, {"cmd:rm", "line:rm x; > y"}},
      {R"({"command":"cmd:rm"})", Access::Workspace, true, {"line:cmd:rm"}},
  };
  for (const auto& [arguments, access, asks_always, asks] : cases) {
    const auto review = tool->review(arguments, access, asks_always);
    ASSERT_TRUE(review.judgement) << arguments;
    EXPECT_FALSE(review.judgement->refusal) << arguments;
    EXPECT_EQ(review.judgement->asks, asks) << arguments;
  }

  // A banned program is refused before anyone is asked, by the name as it is written.
  const auto refused =
      tool->review(R"({"command":"rm x; /usr/bin/wget u"})", Access::Workspace, false);
  ASSERT_TRUE(refused.judgement && refused.judgement->refusal);
  EXPECT_EQ(refused.judgement->refusal->stdout_text, "Command '/usr/bin/wget' is not allowed");
  EXPECT_EQ(refused.judgement->refusal->key_path, "rm x; /usr/bin/wget u");
  EXPECT_EQ(refused.judgement->refusal->tool_name, "core_bash");
  // The tool reads its own record, and leaves a call that it cannot read to run and fail.
  EXPECT_FALSE(tool->review(R"({"cmd":"rm x"})", Access::Workspace, false).judgement);
}

TEST_F(BashToolTest, KeepsTheWorkdirInsideTheWorkspace) {
  const fs::path build = sandbox_.write("build/file", "").parent_path();
  EXPECT_EQ(call({{"command", "pwd"}, {"workdir", "build"}}).stdout_text, build.string() + "\n");
  EXPECT_THAT(call({{"command", "pwd"}, {"workdir", "/"}}).stderr_text,
              StartsWith("PathPolicy resolve failed for '/': Path '/' is outside the workspace"));
  EXPECT_THAT(call({{"command", "if"}, {"workdir", "/"}}).stderr_text, StartsWith("Bash syntax"));
  EXPECT_EQ(call({{"command", "pwd"}, {"workdir", "/"}}, Access::Full).stdout_text, "/\n");
}

TEST_F(BashToolTest, RefusesUnusableArguments) {
  EXPECT_EQ(call(Json::array({"rm x"})).stderr_text, "Failed to deserialize tool arguments");
  EXPECT_THAT(call({{"command", std::string(1'000'000, ':')}}).stderr_text,
              StartsWith("core_bash command too long (1000000 chars; limit "));
}

}  // namespace
}  // namespace zelvane::tools
