/*
 * Runs a WorkerPool against real child processes, which are small bash scripts written to a
 * sandbox. The well-behaved script reports its process id, so a test can tell whether the pool
 * kept or replaced a worker. The others fall silent, exit, or send bad output, and the tests
 * compare the resulting error texts.
 */
#include "browser/worker_pool.h"

#include <csignal>
#include <thread>

#include "testing/expect.h"
#include "testing/sandbox.h"

namespace zelvane::browser {
namespace {

using namespace zelvane::testing;
using namespace std::chrono_literals;

// Workers that misbehave, written in bash.
class WorkerPoolTest : public ::testing::Test {
 protected:
  // Each call writes a new file name, so even the same script text becomes a different command in
  // the same partition.
  WorkerAddress worker(std::string_view script) {
    return {{"bash", {sandbox_.write(fmt::format("worker-{}.sh", ++scripts_), script)}}, "team"};
  }

  Result<RpcResponse> act(const WorkerAddress& address, Duration timeout = 30s,
                          const Json& params = Json::object()) {
    return pool_.browser_worker_request(address, params, timeout, sandbox_.context());
  }

  // Answers with its process id, and reports the sessions that the file "active" holds.
  WorkerAddress obedient_worker() {
    // The blank line and the reply with id 99 come before the real one, so each exchange also
    // shows that both are skipped. The script counts ids itself, which works because a new worker
    // starts at 1. Without the file "active" it reports one session.
    return worker(R"(while read -r line; do
      echo "$line" >> requests
      printf '\n{"id":99,"ok":true}\n{"id":%d,"ok":true,"result":{"pid":%d,"active_sessions":%s}}\n' \
        $((++id)) $$ $(cat active || echo 1)
    done)");
  }

  pid_t pid_of(const WorkerAddress& address) { return must(act(address)).result["pid"]; }

  Sandbox sandbox_;
  // With the default minimum of one second, the 100 ms time-outs below would be raised and their
  // messages would say 1000 ms.
  WorkerPool pool_{0s};
  int scripts_ = 0;
};

// A zombie is not gone: it can still be signalled.
bool is_gone(pid_t pid) { return ::kill(pid, 0) != 0; }

// Whether `pid` is gone within ten seconds: a worker that is let go has its input closed, and a
// moment to end by itself.
bool ends(pid_t pid) {
  for (int tries = 0; tries < 1000 && !is_gone(pid); ++tries) std::this_thread::sleep_for(10ms);
  return is_gone(pid);
}

TEST_F(WorkerPoolTest, KeepsAWorkerUntilItIsIdleOrItsCommandChanges) {
  const WorkerAddress address = obedient_worker();
  const pid_t first = pid_of(address);
  // "active" does not exist yet, so the worker reports an open session and must survive.
  pool_.cleanup_idle_browser_workers(address, 30s, sandbox_.context());
  EXPECT_EQ(pid_of(address), first);
  // Read before the second partition starts, whose worker appends to the same file. The ids 1 and
  // 2 show that actions and stats share one counter.
  EXPECT_THAT(sandbox_.read("requests"),
              StartsWith("{\"id\":1,\"method\":\"browser.action\",\"params\":{}}\n"
                         "{\"id\":2,\"method\":\"session.stats\",\"params\":{}}\n"));
  // The same command in another partition gets its own process.
  EXPECT_NE(pid_of({address.command, "other"}), first);

  sandbox_.write("active", "0");
  pool_.cleanup_idle_browser_workers(address, 30s, sandbox_.context());
  EXPECT_TRUE(ends(first));

  const pid_t second = pid_of(address);
  // A new script path in the same partition makes the pool replace the worker.
  EXPECT_NE(pid_of(obedient_worker()), second);
  EXPECT_TRUE(ends(second));
}

TEST_F(WorkerPoolTest, AnEndedPartitionTakesItsWorkerWithItsOpenSessions) {
  const WorkerAddress address = obedient_worker();
  const WorkerAddress other{address.command, "other"};
  const pid_t ended = pid_of(address);
  const pid_t kept = pid_of(other);
  // Both workers would report an open session, but ending a partition does not ask.
  pool_.end_partition(address.partition);
  EXPECT_TRUE(ends(ended));
  EXPECT_EQ(pid_of(other), kept);
  EXPECT_NE(pid_of(address), ended);

  // One that does not end when its input closes is killed after the grace.
  const WorkerAddress deaf = worker(
      R"(read -r line; printf '{"id":1,"ok":true,"result":{"pid":%d}}\n' $$; exec sleep 600)");
  // exec keeps the process id, so the id in the reply is that of the sleep, which never reads its
  // input.
  const pid_t stays = pid_of({deaf.command, "deaf"});
  pool_.end_partition("deaf");
  EXPECT_TRUE(ends(stays));
}

TEST_F(WorkerPoolTest, ReportsABrokenWorkerWithoutRetrying) {
  const std::string prefix =
      "Browser worker request failed without retry for method 'browser.action': ";
  // Scripts read the request first, so that the write succeeds and the failure comes from the
  // reply. The first prints 18 letters with blank lines between them; 16 are kept, so the tail
  // starts at "c". The last three scripts end in another read to stay alive, so that their output
  // does not close. {"id":1} fails because "ok" is required.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"read; printf '%s\\n\\n' {a..r} >&2; exit 1",
       "worker stdout closed unexpectedly (exit_status=exit status: 1; stderr_tail=c | d | e | f | "
       "g | h | i | j | k | l | m | n | o | p | q | r)"},
      {"read; kill -9 $$", "worker stdout closed unexpectedly (exit_status=signal: 9)"},
      {"read; echo hello; read", "failed to parse worker response JSON"},
      {"read; echo '{\"id\":1}'; read", "failed to parse worker response JSON"},
      {"read; printf '\\xff\\n'; read",
       "failed to read worker stdout: stream did not contain valid UTF-8"},
  };
  for (const auto& [script, message] : cases) {
    EXPECT_EQ(error_of(act(worker(script))).message(), prefix + std::string(message));
  }
}

TEST_F(WorkerPoolTest, SendsARequestOnceMoreToANewWorkerWhenTheOldOneEndedIdle) {
  // The first start finds the file "started", removes it and exits with the given code. A second
  // start would answer properly. Code 75 therefore leads to a reply from the new worker, while
  // code 1 must give an error without another start.
  for (const int code : {75, 1}) {
    sandbox_.write("started", "");
    const WorkerAddress address = worker(fmt::format(
        R"([ -e started ] && {{ rm started; exit {}; }}; read -r line; echo '{{"id":1,"ok":true}}'; read)",
        code));
    const auto reply = act(address);
    EXPECT_EQ(reply.has_value(), code == 75) << code;
  }
}

TEST_F(WorkerPoolTest, OneDeadlineCoversASilentAChattyAndADeafWorker) {
  const std::string timed_out = "worker response timeout after 100 ms";
  // The first worker reads the request and never answers. The second floods blank lines, so each
  // single read succeeds and only a deadline over the whole loop can stop it. The third never
  // reads, and 1 MiB of parameters overfills the pipe, so the write itself has to time out.
  EXPECT_THAT(error_of(act(worker("read; read"), 100ms)).message(), EndsWith(timed_out));
  EXPECT_THAT(error_of(act(worker("yes ''"), 100ms)).message(), EndsWith(timed_out));
  EXPECT_THAT(error_of(act(worker("sleep 600"), 100ms, std::string(1 << 20, 'x'))).message(),
              EndsWith(timed_out));
}

TEST_F(WorkerPoolTest, AsksAFreshWorkerForStatsOnceMore) {
  // Each start appends one empty line, and the script exits after reading the request. Two
  // newlines mean one retry and no third start.
  pool_.cleanup_idle_browser_workers(worker("echo >> starts; read"), 30s, sandbox_.context());
  EXPECT_EQ(sandbox_.read("starts"), "\n\n");
}

TEST_F(WorkerPoolTest, NeverTakesTheScriptFromTheWorkspace) {
  // The planted script exists in the sandbox, but the search begins at the folder of the running
  // binary.
  sandbox_.write("planted/worker.sh", "touch ran");
  EXPECT_EQ(error_of(act({{"bash", {"planted/worker.sh"}}, "team"})).message(),
            "failed to spawn browser worker: worker script not found");
  // A program name is not looked up like an argument, so this failure comes from starting the
  // process. Both steps carry the same prefix.
  EXPECT_THAT(error_of(act({{"no-such-program", {}}, "team"})).message(),
              StartsWith("failed to spawn browser worker: No such file"));
}

}  // namespace
}  // namespace zelvane::browser
