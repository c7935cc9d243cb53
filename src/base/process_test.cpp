/*
 * Starts real children (bash, sleep) and judges them by their streams, exit codes and parents, so
 * the cases need those programs and, for parents and descriptors, /proc. They cover a whole run,
 * the end of a child's process group, the line reader over a child's output, and a keeper killed
 * and then restarted after descriptors ran short. The last case runs a table of blocking calls
 * against two ways of ending: a deadline and a stop request.
 */
#include "base/process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include "base/process_table.h"
#include "base/thread_pool.h"
#include "testing/expect.h"
#include "testing/sandbox.h"

namespace zelvane::testing {
namespace {

using namespace std::chrono_literals;

Command bash(std::string script) { return {"bash", {"-c", std::move(script)}}; }

TEST(Process, FeedsAndDrainsPipesAtOnce) {
  Sandbox sandbox;
  Command command = bash("cat; echo $A $PWD >&2; kill -PIPE $$");
  command.environment = {{"A", "set"}};
  command.directory = sandbox.home();
  // At 1 MiB this is far more than a pipe holds by default on Linux (64 KiB), so a parent that
  // wrote it all before reading would hang, with `cat` stuck on its own full output.
  const std::string input(1 << 20, 'x');

  const auto result = must(run_process(command, input, sandbox.context()));
  EXPECT_EQ(result.output, input);
  EXPECT_EQ(result.errors, fmt::format("set {}\n", sandbox.home().native()));
  // A death by signal is reported as 128 plus its number, here 128 + 13. Were SIGPIPE ignored in
  // the child, bash would outlive its own `kill`.
  EXPECT_EQ(result.status.code, 141) << "the child must not inherit our ignoring of SIGPIPE";
  EXPECT_TRUE(
      error_of(run_process({"no-such-program"}, "", sandbox.context())).is(ErrorKind::NotFound));
}

TEST(Process, DroppingAChildEndsItsWholeGroup) {
  Sandbox sandbox;
  auto child = std::make_optional(
      must(ChildProcess::spawn(bash("sleep 1000 & echo started; wait"), sandbox.context())));
  // Moved out of the child so that the pipe can still be read once the child is gone.
  PipeReader output(std::move(child->output()));
  EXPECT_EQ(must(output.read_line(sandbox.context())), "started");
  child.reset();
  EXPECT_EQ(must(output.read_line(sandbox.context())), std::nullopt) << "sleep held the pipe too";
}

TEST(PipeReader, SkipsALineOverTheLimitAndCarriesOn) {
  Sandbox sandbox;
  const Context context = sandbox.context();
  auto child = must(ChildProcess::spawn(
      bash(R"(printf 'a\r\n'; head -c 300000 /dev/zero; printf '\nblockend')"), context));
  // The 300000 zero bytes are refused as one line, and reading resumes after their newline. The
  // last line counts although no newline ends it.
  PipeReader reader(std::move(child.output()), 100);
  EXPECT_EQ(must(reader.read_line(context)), "a");
  EXPECT_TRUE(error_of(reader.read_line(context)).is(ErrorKind::TooLarge));
  EXPECT_EQ(must(reader.read_line(context)), "blockend");
  EXPECT_EQ(must(reader.read_line(context)), std::nullopt);
}

// Who started a child: the keeper, or this program where the keeper cannot run.
pid_t parent_of(const ChildProcess& child) {
  const auto process = read_process(child.pid());
  return process ? process->parent : 0;
}

Command sleeper() {
  return {.program = "sleep", .args = {"1000"}, .input = Stdio::Null, .output = Stdio::Null};
}

// While it lives, only `free` descriptors are left to the program, so that what needs more fails
// for want of them.
class DescriptorsTaken {
 public:
  explicit DescriptorsTaken(int free) {
    getrlimit(RLIMIT_NOFILE, &limit_);
    // Few enough to take them all at once.
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().native()));
    }
    rlimit fewer = limit_;
    // The soft limit is one above the highest number allowed, so only numbers below highest + 64
    // are left to fill. The hard limit stays, which lets the destructor raise the soft one again
    // without privilege.
    fewer.rlim_cur = std::min<rlim_t>(limit_.rlim_cur, static_cast<rlim_t>(highest) + 64);
    setrlimit(RLIMIT_NOFILE, &fewer);
    held_.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Each duplicate takes the lowest free number, gaps included, until fcntl fails and the empty
    // Descriptor ends the loop.
    for (Descriptor each; (each = Descriptor(fcntl(held_[0].get(), F_DUPFD_CLOEXEC, 0)));) {
      held_.push_back(std::move(each));
    }
    // Closes the last `free` of them; `free` must not exceed the number held, as the subtraction
    // is unsigned.
    held_.resize(held_.size() - static_cast<std::size_t>(free));
  }

  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;
  ~DescriptorsTaken() {
    held_.clear();
    setrlimit(RLIMIT_NOFILE, &limit_);
  }

 private:
  rlimit limit_{};
  std::vector<Descriptor> held_;
};

TEST(Process, AKeeperThatFoundNoDescriptorsIsStartedAtTheNextLaunch) {
  Sandbox sandbox;
  auto first = must(ChildProcess::spawn(sleeper(), sandbox.context()));
  const pid_t keeper = parent_of(first);
  if (keeper == getpid()) GTEST_SKIP() << "the keeper cannot run here";
  ::kill(keeper, SIGKILL);
  std::ignore = first.wait(sandbox.context());

  {
    // Enough for the child's three streams, and none for the new keeper's socket.
    const DescriptorsTaken taken(3);
    EXPECT_TRUE(error_of(ChildProcess::spawn(sleeper(), sandbox.context())).is(ErrorKind::Busy));
  }
  auto second = must(ChildProcess::spawn(sleeper(), sandbox.context()));
  EXPECT_NE(parent_of(second), getpid()) << "the host now starts its children itself";
}

TEST(Context, EveryWaitEndsOnCancelOrDeadline) {
  const Context base(Environment::capture());
  auto child = must(ChildProcess::spawn(bash("sleep 1000"), base));
  const std::function<Error(const Context&)> waits[] = {
      [](const Context& context) { return error_of(context.sleep_for(Duration::max())); },
      [&](const Context& context) { return error_of(child.wait(context)); },
      [&](const Context& context) {
        // `sleep` never reads its input, so the pipe fills and the write has to wait.
        return error_of(child.input().write(std::string(1 << 20, 'x'), context));
      },
      [](const Context& context) {
        std::mutex mutex;
        std::unique_lock lock(mutex);
        std::condition_variable_any never;
        return error_of(context.wait(never, lock, [] { return false; }));
      },
  };
  for (const auto& wait : waits) {
    // The longer timeout added later must not extend the earlier one: 5 ms still wins over an
    // hour.
    EXPECT_TRUE(wait(base.with_timeout(5ms).with_timeout(1h)).is(ErrorKind::TimedOut));

    const std::stop_source outer;
    // `inner` is never stopped, so the cancel has to arrive through the token added first.
    const std::stop_source inner;
    must(run_in_background([outer, base] {
      std::ignore = base.sleep_for(5ms);
      outer.request_stop();
    }));
    EXPECT_TRUE(wait(base.with_stop(outer.get_token()).with_stop(inner.get_token()))
                    .is(ErrorKind::Cancelled));
  }
}

}  // namespace
}  // namespace zelvane::testing
