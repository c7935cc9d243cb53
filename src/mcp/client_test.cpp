/*
 * Runs `McpClient` against bash scripts over stdio and against HTTP servers inside the test, so
 * start, calls, failures and clean-up go through the real transports. A script must answer with
 * the id that the client will have reached: 1 for "initialize", 2 for the first "tools/list", 3
 * for the first call when the tools fit on one page. Scripts leave marks as files in the sandbox,
 * such as a process id or the lines they heard, and the tests read them back. Failures are mostly
 * checked by their text, since that is what names the server, the step and the reason.
 */
#include "mcp/client.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "base/text.h"
#include "testing/children.h"
#include "testing/expect.h"
#include "testing/http_server.h"
#include "testing/sandbox.h"

namespace zelvane::mcp {
namespace {

using namespace std::chrono_literals;
using namespace zelvane::testing;
using config::McpServerConfig;

// `greet` answers "initialize", then hears both the "notifications/initialized" line and the
// "tools/list" request, so it returns with id 2 still unanswered. `start` answers that with an
// empty result, which means no tools; the next request has id 3. A script that hears one line too
// few or too many answers the wrong request or hangs.
constexpr std::string_view SHELL_FUNCTIONS = R"sh(
  reply() { echo "{\"jsonrpc\":\"2.0\",\"id\":$1,\"result\":$2}"; }
  hear() { read -r line; echo "$line" >> heard; }
  greet() { hear; reply 1 {}; hear; hear; }
  start() { greet; reply 2 {}; }
)sh";

// The body is an argument of the format and not part of its pattern, so its braces need no
// doubling. A body that goes through `fmt::format` beforehand does need it.
McpServerConfig script(std::string_view body) {
  return {.command = "bash", .args = {"-c", fmt::format("{}{}", SHELL_FUNCTIONS, body)}};
}

// The same, started through `setsid`, which starts it in a session of its own and exits at once.
McpServerConfig launched(std::string_view body) {
  McpServerConfig server = script(body);
  // The old command must move into the arguments before it is replaced: `bash -c text` becomes
  // `setsid bash -c text`.
  server.args.insert(server.args.begin(), server.command);
  server.command = "setsid";
  return server;
}

// The header and its value "secret" are what the tests look for, both where it must be sent and
// where it must not.
McpServerConfig remote(config::McpTransportKind type, std::string url) {
  return {.type = type, .mcp_url = std::move(url), .headers = {{"X-Key", "secret"}}};
}

// The response to a request; nothing for a notification.
std::string response_to(const ReceivedRequest& request, std::string_view result = "{}") {
  const Json body = parse_json(request.body).value_or(Json());
  const Json* id = find_member(body, "id");
  // The id is written back as JSON, so a number stays a number and a text stays quoted; the client
  // tells 3 from "3".
  return id ? fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", dump_json(*id), result)
            : "";
}

// Gives a test its sandbox and context, and calls every server "peer", the name that the expected
// messages contain.
class McpClientTest : public ::testing::Test {
 protected:
  Result<std::shared_ptr<McpClient>> start(const McpServerConfig& server, McpLimits limits = {}) {
    return McpClient::start("peer", server, limits, context);
  }
  // The arguments need not be an object: some tests pass one long string to make the message
  // large.
  Result<Json> call(McpClient& client, Json arguments = Json::object()) {
    return client.call_tool("work", std::move(arguments), context);
  }

  // Declared before `context`, whose initializer reads it; members are initialized in the order of
  // their declaration.
  Sandbox sandbox;
  // On the system's clock, as the clean-up of a server may outlast the sandbox.
  Context context{std::make_shared<Environment>(sandbox.context().environment())};
};

// The text and the empty line before `greet` are not JSON-RPC and must be skipped. The final `cat`
// keeps the server alive, so that the call is judged by its response and not by an exit.
TEST_F(McpClientTest, ShakesHandsAndReadsEveryPageOfTools) {
  const auto client = must(start(script(R"sh(
    echo "starting up"; echo; greet
    reply 2 '{"tools":[{"name":"a"},7,null],"nextCursor":"more"}'; hear
    reply 3 '{"tools":[{"name":"b"}]}'; hear
    echo '{"jsonrpc":"2.0","id":4,"result":1,"error":{"code":-5,"message":"no"}}'; cat)sh")));

  // The first page holds an object, 7 and null: the number is dropped and null becomes an empty
  // object. The second page is appended after them.
  EXPECT_EQ(dump_json(client->tools()), R"([{"name":"a"},{},{"name":"b"}])");
  // The response holds a result and an error at once; the error wins.
  EXPECT_EQ(error_of(call(*client)).message(), "MCP Error -5: no");
  // The exact lines on the wire: ids rise by one for each request, the notification has none, and
  // "params" is absent from the first "tools/list" but carries the cursor in the second.
  EXPECT_EQ(sandbox.read("heard"),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"roots":)"
            R"({"listChanged":true}},"clientInfo":{"name":"zelvane","version":"0.1.0"},)"
            R"("protocolVersion":"2024-11-05"}}
{"jsonrpc":"2.0","method":"notifications/initialized"}
{"jsonrpc":"2.0","id":2,"method":"tools/list"}
{"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"more"}}
{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"arguments":{},"name":"work"}}
)");
}

// The script has three pages to give and then ends, so a client that followed the unchanging
// cursor for longer would fail to start. The tool must be listed once, however often its page
// came.
TEST_F(McpClientTest, AServerThatIgnoresTheCursorStillOffersItsTools) {
  const auto client = must(start(script(R"sh(
    greet
    for id in 2 3 4; do reply $id '{"tools":[{"name":"a"}],"nextCursor":"same"}'; hear; done)sh")));
  EXPECT_EQ(dump_json(client->tools()), R"([{"name":"a"}])");
}

TEST_F(McpClientTest, HalfASurrogatePairDoesNotLoseTheReply) {
  const auto client = must(start(script(R"sh(
    start; hear; reply 3 '["cut \ud83d","\uDE00\ud83d\ud83d\ude00","\\ud83d\\\ud83d\u0041"]')sh")));
  // In the second string the lone low half and the lone high half each become U+FFFD, and the pair
  // after them becomes one character. In the third, `\\` is an escaped backslash, so the `ud83d`
  // after it is plain text; the next `\\` is a backslash too, and the half that follows it is
  // replaced.
  EXPECT_EQ(must(call(*client)), Json({"cut \uFFFD", "\uFFFD\uFFFD😀", "\\ud83d\\\uFFFDA"}));
}

// The background `sleep` inherits the server's output, so the pipe does not close when bash exits.
// The client has to notice the exit itself, or the call would wait out its 30 s.
TEST_F(McpClientTest, ACrashIsNoticedAlthoughAHelperHoldsTheOutputOpen) {
  const auto client =
      must(start(script("sleep 600 & echo $! > helper; start; hear; exit 1"), {.call = 30s}));
  EXPECT_EQ(error_of(call(*client)).message(),
            "MCP server peer stopped: MCP Stdio stream ended: its process exited with status 1");
  // Ending the server must also end what it left running.
  EXPECT_TRUE(process_ends(sandbox.read("helper")));
}

// Each start writes a line to "starts"; the second one never answers.
TEST_F(McpClientTest, AStartAgainHasTheFirstStartsTimeAndEndsItsProcess) {
  // `exec` keeps the process id, so the number in "mute" is that of the `sleep` which the test
  // expects to end.
  const auto client = must(start(script(R"sh(
    echo >> starts
    if [ "$(wc -l < starts)" -gt 1 ]; then echo $$ > mute; exec sleep 600; fi
    start; hear; exit 1)sh"),
                                 {.start_up = 100ms, .call = 30s}));
  EXPECT_THAT(error_of(call(*client)).message(), HasSubstr("exited with status 1"));
  // The 0.1 s is the start-up limit. A restart that used the call's limit would wait for 30 s.
  EXPECT_EQ(error_of(call(*client)).message(),
            "Failed to reconnect to MCP server peer: MCP request timed out after 0.1s");
  EXPECT_TRUE(process_ends(sandbox.read("mute")));
}

TEST_F(McpClientTest, AServerBehindALauncherIsEndedWhereItsStartOrItsRestartHangs) {
  // `setsid` has exited by the time the start gives up, so ending the process that the client
  // launched is not enough. The script writes its own id, and that process must end.
  EXPECT_TRUE(error_of(start(launched("echo $$ > first; exec sleep 600"), {.start_up = 100ms}))
                  .is(ErrorKind::TimedOut));
  EXPECT_TRUE(process_ends(sandbox.read("first")));

  const auto client = must(start(launched(R"sh(
    if [ -e served ]; then echo $$ > mute; exec sleep 600; fi
    touch served; start; hear; exit 1)sh"),
                                 {.start_up = 100ms, .call = 30s}));
  EXPECT_THAT(error_of(call(*client)).message(), HasSubstr("timed out after 0.1s"));
  EXPECT_TRUE(process_ends(sandbox.read("mute")));
}

// A helper in a session of its own keeps the output open after the server has crashed.
TEST_F(McpClientTest, AServerThatCrashedBesideAHelperIsAskedAndStartedAgain) {
  // The first run leaves "served" behind and exits after the handshake; the second finds the file
  // and answers. It answers ids 1, 2 and 3, so a new connection must count from 1 again.
  const auto client = must(start(script(R"sh(
    if [ -e served ]; then start; hear; reply 3 '"again"'; exec cat; fi
    touch served; setsid -f bash -c 'echo $$ > helper; exec sleep 600'; start; exit 3)sh"),
                                 {.call = 30s}));
  // The call must come once the crash is known: one sent before waits for its answer.
  std::this_thread::sleep_for(300ms);
  // A single call succeeds because the client connects again before it sends the request, not
  // after a failure.
  EXPECT_EQ(must(call(*client)), "again");
  // The helper has left the server's session, so ending that session or its process group would
  // not reach it.
  EXPECT_TRUE(process_ends(sandbox.read("helper")));
}

TEST_F(McpClientTest, TheEndOfAServerBehindALauncherIsNotTheLaunchersExit) {
  const auto client = must(start(launched("start; hear; reply 3 {}; hear; exit 4"), {.call = 30s}));
  EXPECT_EQ(error_of(call(*client)).message(),
            "MCP server peer stopped: MCP Stdio stream ended: the server that its process started "
            "has ended");
}

// The 200 nested arrays are more than the client will parse, yet the failure must reach the call
// with id 3. A client that merely skipped the line would leave the call waiting for 30 s.
TEST_F(McpClientTest, AReplyTooDeepToReadFailsItsCallAtOnce) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const auto client = must(start(script(fmt::format(
                                     R"sh(start; hear; echo '{{"id":3,"jsonrpc":"2.0","result":{}}}'
    hear; reply 4 '"next"'; cat)sh",
                                     deep)),
                                 {.call = 30s}));
  EXPECT_THAT(error_of(call(*client)).message(), HasSubstr("Failed to read the server's response"));
  // The connection survives: the next request has id 4 and gets its answer.
  EXPECT_EQ(must(call(*client)), "next");
}

// Before its reply the script sends four decoys: a response with the text id "3", one with an
// unused id, and two requests of its own. The first request reuses the number 3, so the client
// must look at the method and not at the id alone. The client's two answers come back as the
// call's result, where the test can compare them.
TEST_F(McpClientTest, AnswersTheServersRequestsAndTakesNoneForTheReply) {
  const auto client = must(start(script(R"sh(
    start; hear; reply '"3"' '"text id"'; reply 9 '"other id"'
    echo '{"jsonrpc":"2.0","id":3,"method":"roots/list"}'; read -r first
    echo '{"jsonrpc":"2.0","id":"p","method":"ping"}'; read -r second
    reply 3 "[$first,$second]")sh")));

  // Made canonical because the current folder may be reached through a symbolic link, while the
  // client reports the resolved path.
  const fs::path workspace = fs::canonical(fs::current_path());
  const Json root = {{"name", workspace.filename().string()},
                     {"uri", "file://" + workspace.string()}};
  EXPECT_EQ(must(call(*client)),
            Json::array({{{"id", 3}, {"jsonrpc", "2.0"}, {"result", {{"roots", {root}}}}},
                         {{"id", "p"}, {"jsonrpc", "2.0"}, {"result", Json::object()}}}));
}

TEST_F(McpClientTest, AFailedStartNamesTheStepAndTheReason) {
  HttpServer refusing([](const ReceivedRequest&, Reply& reply) { reply.send(401, "who?"); });
  HttpServer hollow([](const ReceivedRequest&, Reply& reply) { reply.stream(": hello\n\n"); });
  HttpServer echoing(
      [](const ReceivedRequest& request, Reply& reply) { reply.send(404, request.target); });
  using enum config::McpTransportKind;
  // The step in the message tells how far the start came: "start" while connecting, "initialize"
  // up to its answer, then "list tools". The `echoing` server sends back the address it was asked
  // for, which shows that the key is masked: `key=secret` comes out as `key=***`. The `hollow` one
  // sends an SSE comment, which is not an event, and ends.
  const std::pair<McpServerConfig, std::string> cases[] = {
      {{.command = "no-such-program"},
       "start MCP server peer: Failed to spawn MCP server: No such file or directory (os error 2)"},
      {script("hear"),
       "initialize MCP server peer: MCP Stdio stream ended: its process exited with status 0"},
      {script(R"(hear; printf '\xff\n'; cat)"),
       "initialize MCP server peer: Failed to read from MCP Stdio: stream did not contain valid "
       "UTF-8"},
      {script("greet"),
       "list tools for MCP server peer: MCP Stdio stream ended: its process exited with status 0"},
      {remote(Sse, refusing.url()),
       "start MCP server peer: Failed to connect to MCP SSE endpoint: 401 Unauthorized - who?"},
      {remote(StreamableHttp, refusing.url()),
       "start MCP server peer: Failed to connect to MCP Streamable endpoint: 401 Unauthorized - "
       "who?"},
      {remote(Sse, echoing.url("/sse?key=secret")),
       "start MCP server peer: Failed to connect to MCP SSE endpoint: 404 Not Found - "
       "/sse?key=***"},
      {remote(Sse, hollow.url()), "initialize MCP server peer: MCP SSE stream ended"},
      {remote(StreamableHttp, hollow.url()), "initialize MCP server peer: MCP SSE stream ended"},
  };
  for (const auto& [server, reason] : cases) {
    EXPECT_EQ(error_of(start(server)).message(), "Failed to " + reason);
  }
  EXPECT_EQ(error_of(start(script("cat > /dev/null"), {.start_up = 50ms})).message(),
            "Failed to initialize MCP server peer: MCP request timed out after 0.05s");
}

// The script takes one byte of the call, then writes a ping and a line of 1,000,000 bytes before
// it reads on. Neither message fits into a pipe, so a client that finished writing before it read
// would block for good, with the server blocked against it.
TEST_F(McpClientTest, KeepsReadingWhileItWrites) {
  const auto client = must(start(script(R"sh(
    start; read -r -n 1; echo '{"jsonrpc":"2.0","id":1,"method":"ping"}'
    head -c 1000000 /dev/zero | tr '\0' x; echo; head -n 1 > /dev/null; reply 3 true; cat)sh")));
  EXPECT_EQ(must(call(*client, std::string(1 << 20, 'y'))), true);
}

// The argument of 1 MiB is more than the pipe holds, so the write is still under way when the call
// is cancelled.
TEST_F(McpClientTest, ACallGivenUpInMidWriteNeitherRunsNorSpoilsTheNext) {
  const auto client = must(start(script(R"sh(
    start; read -r -n 1; touch reading; until [ -e wake ]; do sleep 0.02; done
    read -r torn; read -r whole; reply 4 "[\"${torn: -1}\",$whole]")sh")));
  std::stop_source stop;
  auto running = std::async([&] {
    return client->call_tool("work", std::string(1 << 20, 'y'),
                             context.with_stop(stop.get_token()));
  });
  while (!fs::exists("reading")) std::this_thread::sleep_for(1ms);
  // The file "reading" proves that the first byte has arrived. A stop before that might cancel a
  // call that was never begun.
  stop.request_stop();
  EXPECT_TRUE(error_of(running.get()).is(ErrorKind::Cancelled));

  sandbox.write("wake", "");
  const Json seen = must(call(*client));
  // The rest of the torn message ends in "y", inside the argument; a complete one would end in a
  // brace. It was also closed with a line break, as the next message is read whole, with id 4.
  EXPECT_EQ(seen[0], "y");
  EXPECT_EQ(seen[1]["id"], 4);
}

TEST_F(McpClientTest, ADeafServerTimesOutAndIsKilledOnceDropped) {
  auto client = must(start(script("echo $$ > pid; start; exec sleep 600"), {.call = 50ms}));
  EXPECT_EQ(error_of(call(*client)).message(), "MCP request timed out after 0.05s");
  // This drops the last reference, which must end the server although it never answered the call.
  client.reset();
  EXPECT_TRUE(process_ends(sandbox.read("pid")));
}

TEST_F(McpClientTest, SendsCredentialsOnlyToTheConfiguredOrigin) {
  const auto answer = [](const ReceivedRequest& request, Reply& reply) {
    reply.send(200, response_to(request));
  };
  HttpServer stranger(answer);
  // Starts a client whose SSE stream names `endpoint` as the address for messages, and returns the
  // last request that the chosen server received.
  const auto first_post = [&](const std::string& endpoint, bool elsewhere) {
    HttpServer server([&](const ReceivedRequest& request, Reply& reply) {
      if (request.method == "POST") return answer(request, reply);
      reply.begin();
      // The space after the address is deliberate: the client must trim it.
      reply.write(fmt::format("event: endpoint\ndata: {} \n\n", endpoint));
      reply.stall();
    });
    must(start(remote(config::McpTransportKind::Sse, server.url("/v1/sse?Authorization=a%20b"))));
    return elsewhere ? stranger.requests().back() : server.requests().back();
  };

  const ReceivedRequest home = first_post("post?s=1", false);
  // The relative endpoint resolves against /v1/sse, and the configured query is added to its own,
  // with `%20` written as `+`.
  EXPECT_EQ(home.target, "/v1/post?s=1&Authorization=a+b");
  EXPECT_EQ(home.headers.at("x-key"), "secret");
  // Without its first five characters, "http:", the address starts with "//". That form looks
  // relative but still leads to another origin.
  for (const std::string& endpoint : {stranger.url("/post"), stranger.url("/post").substr(5)}) {
    const ReceivedRequest away = first_post(endpoint, true);
    EXPECT_EQ(away.target, "/post");
    EXPECT_FALSE(away.headers.contains("x-key"));
  }
}

TEST_F(McpClientTest, ACallIsNotSentAgainWhenTheServerHangsUp) {
  // A tool call gets no reply at all and its connection closes, so the client cannot know whether
  // the tool ran.
  HttpServer server([](const ReceivedRequest& request, Reply& reply) {
    if (!contains(request.body, "tools/call")) reply.send(200, response_to(request));
  });
  const auto client = must(start(remote(config::McpTransportKind::StreamableHttp, server.url())));
  const std::size_t before = server.requests().size();
  EXPECT_THAT(error_of(call(*client)).message(), HasSubstr("connection error"));
  // Exactly one more request: sending the call again might run the tool twice.
  EXPECT_EQ(server.requests().size(), before + 1);
}

TEST_F(McpClientTest, TwoCallsAfterTheStreamEndedShareOneNewConnection) {
  std::promise<void> restart;
  const std::shared_future<void> restarted = restart.get_future().share();
  std::atomic<int> streams = 0;
  std::atomic<bool> dropped = false;
  HttpServer server([&](const ReceivedRequest& request, Reply& reply) {
    if (request.method == "GET") {
      const int stream = ++streams;
      reply.begin();
      reply.write(fmt::format("event: endpoint\ndata: /post?s={}\n\n", stream));
      if (stream > 1) return reply.stall();
      // Holds the first stream open until the test has its client, so that the start itself is not
      // disturbed.
      restarted.wait();
      return reply.end();
    }
    // A restarted server knows only the streams opened since.
    const int stream = streams;
    // A message must name the newest stream, and the first stream stops counting once `dropped` is
    // set.
    const bool known =
        request.target == fmt::format("/post?s={}", stream) && (stream > 1 || !dropped);
    if (!known) return reply.send(404, "unknown session");
    reply.send(200, response_to(request, R"({"content":[]})"));
  });
  const auto client = must(start(remote(config::McpTransportKind::Sse, server.url("/sse"))));
  // Set before the stream is released, so no message on the old stream is accepted after its end.
  dropped = true;
  restart.set_value();

  auto first = std::async(std::launch::async, [&] { return call(*client); });
  auto second = std::async(std::launch::async, [&] { return call(*client); });
  must(first.get());
  must(second.get());
  // Calls take turns: whichever comes first connects again, and the other finds that connection
  // usable. Two streams and two handshakes are the first start plus one reconnect.
  EXPECT_EQ(streams, 2);
  EXPECT_EQ(std::ranges::count_if(
                server.requests(),
                [](const auto& request) { return contains(request.body, "\"initialize\""); }),
            2);
}

TEST_F(McpClientTest, ReadsAStreamedReplyOnlyUpToItsResponseAndEndsTheSession) {
  // Declared before the server, so that it outlives the handler that sets it.
  std::promise<std::string> deleted;
  HttpServer server([&](const ReceivedRequest& request, Reply& reply) {
    if (request.method == "DELETE") return deleted.set_value(request.headers.at("mcp-session-id"));
    if (!request.headers.contains("mcp-session-id")) {
      return reply.send(200, response_to(request), "application/json", "Mcp-Session-Id: s-1\r\n");
    }
    // Here the braces are literal: the one event is an empty object, which answers nothing, and
    // then the stream ends.
    if (contains(request.body, "hang up")) return reply.stream("data: {}\n\n");
    reply.begin();
    reply.write(fmt::format("data: noise\n\ndata:{}\n\n", response_to(request, "42")));
    // The stream stays open after the response, so a client that read to the end would hang.
    // "tools/list" is answered with 42 as well, and the start still succeeds.
    reply.stall();
  });

  auto client = must(start(remote(config::McpTransportKind::StreamableHttp, server.url())));
  EXPECT_EQ(must(call(*client)), 42);
  EXPECT_EQ(error_of(call(*client, "hang up")).message(), "MCP server peer: MCP SSE stream ended");
  EXPECT_THAT(server.requests().at(1).body, HasSubstr("notifications/initialized"));

  client.reset();
  // The value may be set before or after this; the promise keeps it either way.
  auto session = deleted.get_future();
  ASSERT_EQ(session.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(session.get(), "s-1");
}

}  // namespace
}  // namespace zelvane::mcp
