/*
 * Tests the browser tool through execute, with a real Chromium where the behaviour of pages
 * matters and with a small bash loop as the worker where only policy, shaping and limits do. Every
 * call builds a new tool from settings_, so a changed setting holds from the next call on. Usage
 * stays in the session scope between calls, which makes the order of calls within a test part of
 * what it checks.
 */
#include "base/process.h"
#include "base/sha256.h"
#include "base/text.h"
#include "testing/expect.h"
#include "testing/http_server.h"
#include "testing/sandbox.h"
#include "tools/builtin/factories.h"

namespace zelvane::tools {
namespace {

using namespace zelvane::testing;

// Until the button is pressed "Go" is the only visible text, which is what an extract of the whole
// page returns.
constexpr std::string_view SITE_PAGE =
    R"(<!doctype html><meta charset="utf-8"><title>Greeter</title>
<input id="name"><p id="out"></p>
<button onclick="out.textContent = 'Hello ' + document.querySelector('input').value">Go</button>)";

class BrowserToolTest : public ::testing::Test {
 protected:
  // Without confirmations each action runs at once; a test that wants them sets its own list.
  BrowserToolTest() {
    settings_.need_confirm_commands.clear();
    settings_.default_timeout_ms = settings_.max_timeout_ms;  // The machine may be busy.
  }

  // emplace leaves a session_id given by the test in place and adds "tab" only when there is none,
  // whereas action is always set.
  ToolResult call(std::string action, Json arguments = Json::object()) {
    arguments["action"] = action;
    arguments.emplace("session_id", "tab");
    return make_browser_tool(settings_)->execute(dump_json(arguments), {Access::Workspace, *in_},
                                                 sandbox_.context());
  }

  // A failed call fails the test but does not stop it. Called without using the result, this
  // simply asserts that the action succeeds.
  Json data_of(std::string action, Json arguments = Json::object()) {
    ToolResult result = call(std::move(action), std::move(arguments));
    EXPECT_TRUE(result.success) << result.stderr_text;
    return result.data;
  }

  // Gives an empty string for a call that succeeds, which some tests compare with.
  std::string refusal_of(std::string action, Json arguments = Json::object()) {
    return call(std::move(action), std::move(arguments)).stderr_text;
  }

  Json evaluate(std::string expression) {
    return data_of("evaluate", {{"args", {{"expression", expression}}}})["value"];
  }

  // A worker that gives `result` for every request, and writes the requests down.
  void answer_with(const Json& result) {
    // The loop reads this file again for each request, so a later answer_with also changes the
    // replies of a worker that is already running.
    sandbox_.write("result", dump_json(result));
    settings_.worker_command = "bash";
    // The loop does not parse the request; it numbers its replies 1, 2, 3 and so relies on
    // requests being numbered the same way.
    settings_.worker_args = {"-c", R"sh(while read -r line; do echo "$line" >> requests
      echo "{\"id\":$((++id)),\"ok\":true,\"result\":$(cat result)}"; done)sh"};
  }

  // Declared first, so it is destroyed after the scope and the settings.
  Sandbox sandbox_;
  SessionScope scope_{"chat"};
  SessionScope* in_ = &scope_;  // The chat session that calls.
  config::ToolBrowserConfig settings_;
};

TEST_F(BrowserToolTest, DrivesChromium) {
  HttpServer site([&](const ReceivedRequest& request, Reply& reply) {
    // The same server under a name that allowed_domains does not list, so following the redirect
    // would reach it if nothing stopped it.
    const std::string elsewhere = replace_all(site.url("/secret"), "127.0.0.1", "localhost");
    request.target == "/away" ? reply.send(302, "", "text/html", "Location: " + elsewhere + "\r\n")
                              : reply.send(200, SITE_PAGE, "text/html");
  });
  settings_.allowed_domains = {"127.0.0.1"};
  settings_.trace_enabled = true;
  // Leaves room for one session, so that opening "other" further down pushes out "tab".
  settings_.max_parallel_sessions = 1;

  EXPECT_THAT(refusal_of("extract"), StartsWith("no_session: "));
  EXPECT_EQ(data_of("trace_start")["started"], true);
  EXPECT_EQ(data_of(" Navigate ", {{"url", site.url("/")}}), (Json{{"action", "navigate"},
                                                                   {"session_id", "tab"},
                                                                   {"title", "Greeter"},
                                                                   {"url", site.url("/")}}));
  // Zip archives begin with "PK".
  EXPECT_THAT(sandbox_.read(data_of("trace_stop").value("trace_path", "")), StartsWith("PK"));
  // U+2028 is a line separator that JSON may hold unescaped; a reader that split messages at it
  // would cut this one in two.
  data_of("type", {{"selector", "#name"}, {"text", "世界\u2028!"}});
  data_of("click", {{"selector", "button"}});
  EXPECT_EQ(data_of("extract", {{"selector", "#out"}})["text"], "Hello 世界\u2028!");
  // JSON has no BigInt, so 2n arrives as the string "2", and the lone surrogate, which UTF-8
  // cannot express, becomes U+FFFD.
  EXPECT_EQ(evaluate("[6 * 7, 2n, '\\ud800']"), (Json{42, "2", "\uFFFD"}));

  const Json shot = data_of("screenshot");
  const std::string image = sandbox_.read(shot.value("screenshot_path", ""));
  EXPECT_THAT(image, StartsWith("\x89PNG\r\n"));
  EXPECT_EQ(shot["size_bytes"], image.size());
  EXPECT_EQ(shot["screenshot_sha256"], Sha256().update(image).hex());

  // Even at 0 ms the worker's own message must arrive, which the reply margin leaves time for.
  EXPECT_THAT(refusal_of("click", {{"selector", "#absent"}, {"timeout_ms", 0}}),
              StartsWith("timeout: "));
  EXPECT_THAT(refusal_of("evaluate", {{"text", "new Promise(() => {})"}, {"timeout_ms", 1}}),
              StartsWith("timeout: "));
  EXPECT_THAT(refusal_of("navigate", {{"url", site.url("/away")}}), HasSubstr("BLOCKED_BY_CLIENT"));
  // An error alone would not prove that the redirect was stopped in time; the server's log shows
  // that the target was never fetched.
  for (const auto& request : site.requests()) EXPECT_NE(request.target, "/secret");

  EXPECT_EQ(data_of("extract", {{"session_id", "other"}, {"url", site.url("/")}})["text"], "Go");
  EXPECT_EQ(data_of("close")["closed"], false) << "it should have made room for the other";
  EXPECT_EQ(data_of("close", {{"session_id", "other"}})["closed"], true);
}

TEST_F(BrowserToolTest, SaysWhatToInstallWithoutChromium) {
  // node is looked up before PATH is replaced, so the worker still starts while programs on the
  // old PATH are out of its reach.
  settings_.worker_command = find_program("node", sandbox_.context().environment()).value();
  sandbox_.set_variable("PATH", sandbox_.home());
  EXPECT_THAT(refusal_of("navigate", {{"url", "http://127.0.0.1:1"}}),
              HasSubstr("install chromium"));
  data_of("close");
}

TEST_F(BrowserToolTest, AppliesThePolicyBeforeSendingAnything) {
  answer_with(Json::object());
  settings_.banned_commands = {" CLICK "};
  settings_.need_confirm_commands = {"evaluate"};
  EXPECT_EQ(refusal_of("scroll"), "Unsupported action 'scroll' for core_browser");
  EXPECT_EQ(refusal_of("click"), "Action 'click' is banned by core_browser policy");
  EXPECT_THAT(refusal_of("trace_start"), StartsWith("Trace actions are disabled"));
  EXPECT_TRUE(call("evaluate").requires_confirmation);

  const auto refusal_for = [&](const char* url) { return refusal_of("navigate", {{"url", url}}); };
  EXPECT_EQ(refusal_for("example.org"), "Invalid URL format");
  // Three spellings of one scheme: in capitals, wrapped in view-source, and with a leading space
  // and an inner tab, which URL parsers strip.
  for (const char* url : {"FILE:///etc/passwd", "view-source:file:///etc/passwd", " fi\tle:/x"}) {
    EXPECT_EQ(refusal_for(url), "URL scheme 'file' is blocked by core_browser policy");
  }
  settings_.allowed_domains = {"*.Example.org"};
  // The first host ends in "example.org" without the dot. In the second, browsers read the
  // backslash as a slash, so the host ends before the "@".
  for (const char* url : {"http://badexample.org", "http://badexample.org\\@example.org"}) {
    EXPECT_EQ(refusal_for(url), "URL host 'badexample.org' is not in allowed_domains");
  }
  // The worker writes down each request it gets, so a missing file means that none of the calls
  // above reached it.
  EXPECT_FALSE(fs::exists("requests"));

  // The pattern "*.Example.org" covers the bare domain as well, whatever its case.
  EXPECT_EQ(refusal_for("http://example.org"), "");
  answer_with({{"url", "http://elsewhere.test/"}});
  EXPECT_EQ(refusal_for("http://www.example.org"),
            "URL host 'elsewhere.test' is not in allowed_domains");
}

TEST_F(BrowserToolTest, ShapesRequestsAndResults) {
  // One character over the limit of 20,000 brings the truncation mark; "theirs" must give way to
  // "tab", and "extra" must not appear.
  answer_with({{"text", std::string(20'001, 'x')}, {"session_id", "theirs"}, {"extra", 1}});
  EXPECT_EQ(data_of("extract", {{"timeout_ms", 120'000}}),
            (Json{{"action", "extract"},
                  {"selector", nullptr},
                  {"session_id", "tab"},
                  {"text", std::string(20'000, 'x') + "\n... [truncated]"},
                  {"url", nullptr}}));
  // Parses the whole file as one JSON value, which works because only one request has been sent.
  Json sent = must(parse_json(sandbox_.read("requests")))["params"];
  EXPECT_EQ(sent["session_id"], scope_.browser().partition() + "::tab");
  EXPECT_EQ(sent["timeout_ms"], 60'000);
  EXPECT_FALSE(sent.contains("url"));
}

TEST_F(BrowserToolTest, LimitsScreenshotsAndTraces) {
  settings_.screenshot_max_count_per_session = 1;
  // One byte more than 2 MiB (2,097,152).
  answer_with({{"size_bytes", 2'097'153}});
  EXPECT_EQ(refusal_of("screenshot"), "Screenshot exceeds max size: 2097153 > 2097152 bytes");
  answer_with({{"size_bytes", 10}, {"trace_size_bytes", 40'000'000}});
  // Succeeds with a limit of one, so the oversized screenshot before it was not counted.
  data_of("screenshot");
  EXPECT_THAT(refusal_of("screenshot"),
              StartsWith("Screenshot count exceeds limit for session 'chat::tab'"));
  data_of("close");
  data_of("screenshot");

  settings_.trace_enabled = true;
  settings_.trace_max_bytes_total = 70'000'000;
  data_of("trace_stop");
  // The second 40,000,000 would make 80,000,000, over the session's 52,428,800. It is not booked:
  // the next refusal, for another session, also says 80,000,000 and not 120,000,000.
  EXPECT_THAT(refusal_of("trace_stop"), EndsWith("for 'chat::tab': 80000000 > 52428800"));
  EXPECT_EQ(refusal_of("trace_stop", {{"session_id", "other"}}),
            "Trace size exceeds total limit: 80000000 > 70000000");
  // The total holds for the traces of every chat session.
  SessionScope other_chat("other chat");
  in_ = &other_chat;
  EXPECT_EQ(refusal_of("trace_stop"), "Trace size exceeds total limit: 80000000 > 70000000");
  in_ = &scope_;
  // After 41 minutes the 40,000,000 bytes booked earlier have expired, so the call that was
  // refused above now passes.
  sandbox_.clock().advance(std::chrono::minutes(41));
  data_of("trace_stop", {{"session_id", "other"}});
  data_of("close", {{"session_id", "other"}});
}

}  // namespace
}  // namespace zelvane::tools
