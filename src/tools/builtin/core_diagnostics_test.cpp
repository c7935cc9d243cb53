/*
 * Runs the diagnostics tool against real language server processes: clangd in one test, and
 * otherwise small bash scripts that speak just enough of the protocol. A test sets the tool up
 * with use(), calls check() for one path or, with an empty path, for the whole project, and
 * compares the report text. The scripts leave their process id and the messages they received in
 * sandbox files, which lets a test see what the server saw. Running servers belong to the session
 * scope, so they carry over when a test replaces the tool.
 */
#include <csignal>
#include <thread>

#include "base/text.h"
#include "testing/children.h"
#include "testing/expect.h"
#include "testing/sandbox.h"
#include "tools/builtin/factories.h"

namespace zelvane::tools {
namespace {

using namespace zelvane::testing;
using namespace std::chrono_literals;

// hear takes one header line, the blank line and then the stated number of characters. ${size%?}
// drops the carriage return that read leaves on the number. The last line runs ahead of each
// test's own script: it stores the pid and takes in the initialize request, so a script begins
// where the answer to it is due.
constexpr std::string_view SHELL_FUNCTIONS = R"sh(
  say() { printf 'Content-Length: %d\r\nContent-Type: any\r\n\r\n%s' ${#1} "$1"; }
  hear() { read -r _ size && read -r && read -r -N ${size%?} body && echo "$body" >> heard; }
  greet() { say '{"jsonrpc":"2.0","id":1,"result":{}}'; hear; }
  publish() {
    say '{"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":
         {"uri":"'"$1"'","diagnostics":['"$2"']}}'
  }
  echo $$ > pid; hear
)sh";

// Lines count from 0 here and from 1 in reports, so problem(4, ...) is shown as 5:1. `members` is
// pasted in right after the message and must be empty or begin with a comma.
std::string problem(int line, std::string_view members) {
  return fmt::format(R"({{"range":{{"start":{0},"end":{0}}},"message":"M"{1}}})",
                     fmt::format(R"({{"line":{},"character":0}})", line), members);
}

class CoreDiagnosticsTest : public ::testing::Test {
 protected:
  void use(std::vector<config::ServerConfig> servers, std::uint64_t timeout_ms = 30000) {
    tool = make_diagnostics_tool({}, {true, timeout_ms, std::move(servers)},
                                 mcp::WorkspaceServers::Started);
  }
  // The body is an argument, not part of the format string, so its braces stay as they are. A test
  // that builds a body with fmt::format has to double them itself.
  static config::ServerConfig script(std::string_view body) {
    return {"fake", "bash", {"-c", fmt::format("{}{}", SHELL_FUNCTIONS, body)}, {"c"}};
  }

  ToolResult check(std::string_view path, const Context& context) {
    return tool->execute(dump_json({{"file_path", path}}), {Access::Workspace, scope}, context);
  }
  ToolResult check(std::string_view path) { return check(path, sandbox.context()); }

  // A server publishes when it is ready, so this asks again, on the real clock, until it has.
  std::string report_holding(std::string_view path, std::string_view wanted) {
    const Context real(std::make_shared<Environment>(sandbox.context().environment()));
    std::string report;
    // After 60 calls the last report is returned as it is, so a failed expectation shows what did
    // come.
    for (int tries = 0; tries < 60 && !contains(report, wanted); ++tries) {
      const ToolResult result = check(path, real);
      report = result.stdout_text + result.stderr_text;
    }
    return report;
  }

  Sandbox sandbox;
  SessionScope scope;
  ToolPtr tool;
};

TEST_F(CoreDiagnosticsTest, ClangdReportsAnErrorUntilItIsFixed) {
  // Both servers are set up for the same files. The one that cannot be started must not keep
  // clangd's findings out of the report.
  use({{"absent", "no-such-program", {}, {"c"}}, {"c", "clangd", {}, {"c"}}});
  const fs::path file = sandbox.write("源 码/a b.c", "int main(void) {\n  return missing;\n}\n");
  // The "./" in the request is gone from the reported path. `missing` follows nine characters on
  // its line, hence column 10.
  EXPECT_THAT(report_holding("源 码/./a b.c", "1 errors"),
              HasSubstr(fmt::format("Error: {}:2:10 [clang][undeclared_var_use] ", file.native())));
  EXPECT_THAT(check("").stdout_text, HasSubstr("Total: 1 errors"));

  sandbox.write(file, "int main(void) {\n  return 0;\n}\n");
  EXPECT_EQ(report_holding("源 码/a b.c", "No diagnostics"),
            "No diagnostics available for 源 码/a b.c");
  EXPECT_THAT(check("").stdout_text, HasSubstr("Total: 0 errors"));
}

TEST_F(CoreDiagnosticsTest, TheReportIsOrderedCutAndCounted) {
  // A missing severity is reported as Information, and a code without a source is not shown.
  std::vector<std::string> problems = {problem(0, ""), problem(4, R"(,"severity":2,"code":7)"),
                                       problem(6, R"(,"severity":1,"source":"cc","code":"E1")")};
  problems.insert(problems.end(), 8, problem(2, R"(,"severity":4)"));
  // Publishing ahead of greet puts the problems before the initialize answer on the same stream,
  // so a single check finds them. The last publish has the unknown severity 5 and is dropped
  // whole: had it replaced the list for a.c, the eleven problems above would be gone.
  use({script(fmt::format(
      "publish file:///a.c '{}'; publish untitled:b '{}';"
      "publish file:///a.c '{}'; greet; cat > /dev/null",
      join(problems, ","), problem(0, R"(,"severity":1)"), problem(0, R"(,"severity":5)")))});

  const ToolResult result = check("");
  EXPECT_EQ(result.response_summary, "diagnostics");
  // Twelve problems are held and ten shown, worst first: 2 errors, 1 warning, 1 information and 6
  // of the 8 hints, which leaves 2 more. The totals still count all 8 hints.
  EXPECT_EQ(result.stdout_text,
            "\n<file_diagnostics>\nError: /a.c:7:1 [cc][E1] M\nError: untitled:b:1:1  M\n"
            "Warning: /a.c:5:1  M\nInformation: /a.c:1:1  M\n" +
                join(std::vector<std::string>(6, "Hint: /a.c:3:1  M\n"), "") +
                "... and 2 more diagnostics\n</file_diagnostics>\n\n<diagnostic_summary>\n"
                "Total: 2 errors, 1 warnings, 8 hints\n</diagnostic_summary>\n");
}

TEST_F(CoreDiagnosticsTest, SurvivesOddMessagesAndSendsChangesToAnOpenFile) {
  // The server's own request uses id 1, the same as the initialize request it has yet to answer,
  // and must not be taken for that answer. %61 is an escaped "a", so the first publish has to be
  // matched to a.c.
  use({script(fmt::format(R"sh(
    say 'not json'; say '{{"jsonrpc":"2.0","id":1,"method":"ask"}}'; hear
    say '{{"jsonrpc":"2.0","id":"x","method":"ask"}}'; hear
    greet; hear; publish "file://$PWD/%61.c" '{0}'; hear
    say '{{"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":
         {{"uri":"file://'"$PWD"'/a.c","version":2,"diagnostics":[{0},{0}]}}}}'
    cat > /dev/null)sh",
                          problem(0, "")))});
  sandbox.write("a.c", "first");
  EXPECT_THAT(report_holding("a.c", "Information"), HasSubstr("/a.c:1:1  M"));
  // The same text is not sent again, and the answer to it still holds.
  EXPECT_THAT(check("a.c").stdout_text, HasSubstr("/a.c:1:1  M\n</file_diagnostics>"));
  // The server publishes two problems only after it hears this change, so a report that repeats
  // the line cannot be the old one.
  sandbox.write("a.c", "text");
  EXPECT_THAT(check("a.c").stdout_text, HasSubstr("/a.c:1:1  M\nInformation: "));

  const std::string heard = sandbox.read("heard");
  EXPECT_THAT(
      split_lines(heard),
      ElementsAre(HasSubstr(R"("method":"initialize")"),
                  HasSubstr(R"("id":1,"error":{"code":-32601,"message":"Method not found"})"),
                  HasSubstr(R"("id":"x","error")"), HasSubstr(R"("initialized")"),
                  HasSubstr(R"(didOpen","params":{"textDocument":{"languageId":"fake")"),
                  ::testing::AllOf(HasSubstr(R"({"contentChanges":[{"text":"text"}],)"),
                                   EndsWith(R"("version":2}}})"))));
}

TEST_F(CoreDiagnosticsTest, WithoutAWorkingServerNothingIsReportedAsClean) {
  sandbox.write("a.c", "");
  // Ten minutes is the limit for all but the last server, so those have to fail by what they do.
  // The sleep in the background keeps the output pipe open after the shell has exited, so the end
  // of the output cannot be what gives that exit away.
  const std::pair<std::string_view, std::uint64_t> servers[] = {
      {"exit", 600000},
      {"sleep 600 & exit", 600000},
      {R"(printf '\xff\r\n'; greet; cat)", 600000},
      {R"(printf 'Content-Length: 99999999999\r\n\r\n'; cat)", 600000},
      {R"(printf 'content-length: 2\r\n\r\n{}'; cat)", 600000},
      {R"(say '{"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"no"}}'; cat)", 600000},
      {"cat > /dev/null", 50},
  };
  for (const auto& [body, timeout_ms] : servers) {
    use({script(body)}, timeout_ms);
    EXPECT_EQ(check("").stderr_text, "No language server is running") << body;
    EXPECT_EQ(check("a.c").stderr_text, "No language server is running") << body;
  }
  // The path is judged before the state of the servers, as the tool still has the last failing one
  // here.
  EXPECT_EQ(check("b.c").stderr_text, "File not found: b.c");
  EXPECT_THAT(check("../b.c").stderr_text, StartsWith("Path '../b.c' is outside the workspace"));

  tool = make_diagnostics_tool({}, {}, mcp::WorkspaceServers::Started);
  EXPECT_EQ(check("b.c").stderr_text, "LSP not enabled in config");
}

TEST_F(CoreDiagnosticsTest, AServerThatStopsReadingIsDroppedAndKilled) {
  // One MiB is more than a pipe holds by default, so sending the file blocks. exec keeps the
  // shell's process id, which makes the stored pid that of the sleep.
  use({script("greet; exec sleep 600")}, 1000);
  sandbox.write("big.c", std::string(1 << 20, ' '));
  EXPECT_EQ(check("big.c").stderr_text, "No language server is running");
  EXPECT_TRUE(process_ends(sandbox.read("pid")));
}

TEST_F(CoreDiagnosticsTest, AServerIsStoppedWhenItFailsToStartOrItsSessionEnds) {
  // Only a child that has been waited for is gone; a zombie can still be signalled.
  const auto reaped = [](const std::string& pid_text) {
    const pid_t pid = std::stoi(pid_text);
    // Waits up to 30 seconds: 3000 tries, 10 ms apart.
    for (int tries = 0; tries < 3000 && ::kill(pid, 0) == 0; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ::kill(pid, 0) != 0;
  };
  use({script("exec sleep 600")}, 500);
  EXPECT_EQ(check("").stderr_text, "No language server is running");
  EXPECT_TRUE(reaped(sandbox.read("pid")));

  use({script("greet; exec sleep 600")});
  EXPECT_TRUE(check("").success);
  const std::string pid = sandbox.read("pid");
  // A tool built again for the same session goes on with the same server.
  use({script("greet; exec sleep 600")});
  EXPECT_TRUE(check("").success);
  // A second server would have written its own pid over the first.
  EXPECT_EQ(sandbox.read("pid"), pid);
  tool.reset();
  scope.end();
  EXPECT_TRUE(reaped(pid));
}

TEST_F(CoreDiagnosticsTest, WhatADeadServerPublishedIsNotReported) {
  use({script(fmt::format("publish \"file://$PWD/a.c\" '{}'; greet; hear", problem(0, "")))});
  sandbox.write("a.c", "fixed");
  EXPECT_THAT(report_holding("", "Information"), HasSubstr("/a.c:1:1  M"));
  // The server exits once it has read the opened file. Its earlier problem for a.c must then give
  // way to the error.
  EXPECT_EQ(report_holding("a.c", "No language server"), "No language server is running");
}

TEST_F(CoreDiagnosticsTest, ACallDoesNotWaitForAnotherThatIsStuck) {
  use({script("greet; until [ -e go ]; do sleep 0.01; done; cat > /dev/null")});
  sandbox.write("big.c", std::string(1 << 20, ' '));
  // Until "go", the server reads nothing, so the call that sends it the file is stuck.
  std::thread stuck([&] { EXPECT_TRUE(check("big.c").success); });
  while (!path_exists(sandbox.workspace() / "pid")) std::this_thread::sleep_for(1ms);

  // A call that waited for the stuck one would fail by its own deadline.
  const Context real(std::make_shared<Environment>(sandbox.context().environment()));
  // The server is released only after this call returns, so waiting for the stuck call could end
  // only at the 20 second deadline.
  const ToolResult project = check("", real.with_timeout(20s));
  sandbox.write("go", "");
  stuck.join();
  EXPECT_TRUE(project.success) << project.stderr_text;
  EXPECT_THAT(project.stdout_text, HasSubstr("Total: 0 errors"));
}

TEST_F(CoreDiagnosticsTest, AStartThatWasCutShortIsTriedAgain) {
  // Each process looks for the file once. One that found it missing never greets, so the second
  // check needs a new process to succeed.
  use({script("[ -e ready ] && greet; cat > /dev/null")});
  EXPECT_FALSE(check("", sandbox.context().with_timeout(std::chrono::milliseconds(50))).success);
  sandbox.write("ready", "");
  EXPECT_TRUE(check("").success);
}

}  // namespace
}  // namespace zelvane::tools
