#include "base/process.h"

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
  const std::string input(1 << 20, 'x');

  const auto result = must(run_process(command, input, sandbox.context()));
  EXPECT_EQ(result.output, input);
  EXPECT_EQ(result.errors, fmt::format("set {}\n", sandbox.home().native()));
  EXPECT_EQ(result.status.code, 141) << "the child must not inherit our ignoring of SIGPIPE";
  EXPECT_TRUE(
      error_of(run_process({"no-such-program"}, "", sandbox.context())).is(ErrorKind::NotFound));
}

TEST(Process, DroppingAChildEndsItsWholeGroup) {
  Sandbox sandbox;
  auto child = std::make_optional(
      must(ChildProcess::spawn(bash("sleep 1000 & echo started; wait"), sandbox.context())));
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
  PipeReader reader(std::move(child.output()), 100);
  EXPECT_EQ(must(reader.read_line(context)), "a");
  EXPECT_TRUE(error_of(reader.read_line(context)).is(ErrorKind::TooLarge));
  EXPECT_EQ(must(reader.read_line(context)), "blockend");
  EXPECT_EQ(must(reader.read_line(context)), std::nullopt);
}

TEST(Context, EveryWaitEndsOnCancelOrDeadline) {
  const Context base(Environment::capture());
  auto child = must(ChildProcess::spawn(bash("sleep 1000"), base));
  const std::function<Error(const Context&)> waits[] = {
      [](const Context& context) { return error_of(context.sleep_for(Duration::max())); },
      [&](const Context& context) { return error_of(child.wait(context)); },
      [&](const Context& context) {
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
    EXPECT_TRUE(wait(base.with_timeout(5ms).with_timeout(1h)).is(ErrorKind::TimedOut));

    const std::stop_source outer;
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
