/*
 * Runs real commands through SessionShell in a sandbox whose clock the tests move by hand, so long
 * limits pass without waiting. Where a test must know that a process has started or ended, it
 * watches a FIFO that the commands hold open, or sends signal 0 to a process id. The fixture's
 * shell lasts for a whole test, so what one command leaves behind would show in the next.
 */
#include "shell/shell_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <future>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "testing/expect.h"
#include "testing/sandbox.h"

namespace zelvane::shell {
namespace {

using namespace zelvane::testing;
using namespace std::chrono_literals;

#ifdef __SANITIZE_ADDRESS__
// AddressSanitizer keeps freed blocks for a while, which would spoil the measurement of peak
// memory.
constexpr bool HOLDS_FREED_MEMORY = true;
#else
constexpr bool HOLDS_FREED_MEMORY = false;
#endif

// Members are destroyed in reverse order: the shell first, then the pool that must outlive it,
// then the sandbox.
class ShellPoolTest : public ::testing::Test {
 protected:
  ShellPoolTest() {
    // The blank and the apostrophe in the folder's name make each command prove that paths are
    // quoted properly. The variable is set before the first command, which is what starts bash.
    fs::create_directory(captures());
    sandbox_.set_variable("TMPDIR", captures());
  }

  fs::path captures() const { return sandbox_.root() / "it's temporary"; }

  BashCommandOutput run(ShellRequest request) {
    return must(shell_.execute_command(request, sandbox_.context()));
  }
  std::string text_of(std::string command) { return run({std::move(command)}).text; }

  // A FIFO that commands hold open, and that hangs up once all of them have ended.
  Descriptor open_lifeline(const char* name) {
    ::mkfifo(name, 0600);
    // Without O_NONBLOCK, opening the reading end would block until some command opened the FIFO
    // for writing.
    return must(open_file(name, O_RDONLY | O_NONBLOCK));
  }
  // Returns the events seen, or 0 when the limit passed first. Poll reports POLLHUP even when
  // `events` is 0, so that value waits for the last writer to go and ignores unread data.
  short wait_on(const Descriptor& lifeline, short events, Duration limit = 30s) {
    pollfd watched{lifeline.get(), events, 0};
    std::ignore = sandbox_.context().with_timeout(limit).poll({&watched, 1});
    return watched.revents;
  }

  Sandbox sandbox_;
  ShellPool pool_;
  SessionShell shell_{pool_};
};

// What the descriptors of a process lead to, as /proc shows them: "pipe:[N]" for a pipe.
std::multiset<std::string> descriptor_targets(const std::string& process = "self") {
  // A process that no longer exists yields an empty set, since the iterator takes an error code
  // instead of throwing.
  std::multiset<std::string> targets;
  std::error_code problem;
  for (const auto& entry : fs::directory_iterator("/proc/" + process + "/fd", problem)) {
    targets.insert(fs::read_symlink(entry.path(), problem).native());
  }
  return targets;
}

// How many of our descriptors lead to one of `targets`, or into `folder`. Only what the shell
// shares with us is counted, as other threads of the program open and close descriptors too.
std::size_t held(const std::multiset<std::string>& targets, const fs::path& folder) {
  return std::ranges::count_if(descriptor_targets(), [&](const std::string& target) {
    // The added slash keeps a folder whose name merely begins the same from matching.
    return targets.contains(target) || target.starts_with(folder.native() + "/");
  });
}

TEST_F(ShellPoolTest, CombinesOutputErrorsAndExitCode) {
  // The order matters: `kill $$` ends the persistent bash itself, so the case after it shows that
  // a new one starts. Codes above 128 are 128 plus the signal, as 130 for SIGINT (2) and 143 for
  // SIGTERM (15).
  const std::tuple<std::string, std::string, int> cases[] = {
      {"true", "no output", 0},
      {"", "no output", 0},
      {"# don't", "no output", 0},
      {"false", "\nExit code 1", 1},
      {"echo out; echo err >&2", "out\n\n\nerr\n", 0},
      {"echo err >&2; exit 3", "\nerr\n\nExit code 3", 3},
      {"printf 'a\\xffb'", "a\uFFFDb", 0},
      {"cat; echo $GIT_EDITOR $# $((1<<3))", "true 0 8\n", 0},
      {"cat <<<'<<<<<<< HEAD'; echo \\\\", "<<<<<<< HEAD\n\\\n", 0},
      {"cat <<'END'\ndon't cout << x\nEND", "don't cout << x\n", 0},
      {"kill -INT $BASHPID", "\nExit code 130", 130},
      {"kill 0", "\nExit code 143", 143},
      {"echo x; kill $$; sleep 600", "x\n\nExit code 143", 143},
      {"echo again; wait", "again\n", 0},
  };
  for (const auto& [command, text, exit_code] : cases) {
    const auto output = run({command});
    EXPECT_EQ(output.text, text) << command;
    EXPECT_EQ(output.exit_code, exit_code) << command;
    EXPECT_FALSE(output.interrupted) << command;
  }
  // Plain "<<" does not accept an indented terminator, so bash takes "  END" as text and adds a
  // warning, hence only the start is compared. The syntax check trims lines before comparing them,
  // and so lets this command pass.
  EXPECT_THAT(text_of("cat <<END\nbody\n  END"), StartsWith("body\n  END\n"));
}

TEST_F(ShellPoolTest, RefusesWhatBashCannotRead) {
  // The quote inside "$(" is named rather than the substitution. "if true; then" has nothing that
  // the guess from the text finds, so bash's own message is passed on. The last command is built
  // with its length, as a plain literal would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"cat <<'END'\nbody", "syntax: unterminated heredoc (missing terminator line 'END'). This"},
      {"echo $(echo 'a", "syntax: unterminated single quote."},
      {"echo \"a", "syntax: unterminated double quote."},
      {"echo $(ls", "syntax: unterminated command substitution $(...)."},
      {"echo `ls", "syntax: unterminated command substitution `...`."},
      {"echo $((1<<3)) \\", "syntax: line continuation (trailing backslash)"},
      {"if true; then", "Bash syntax validation failed: bash: -c: line"},
      {std::string("r\0m x", 5), "failed: command contains a NUL character. This"},
  };
  for (const auto& [command, message] : cases) {
    EXPECT_THAT(error_of(shell_.execute_command({command}, sandbox_.context())).message(),
                HasSubstr(message));
  }
}

TEST_F(ShellPoolTest, RunsEachCommandInItsOwnDirectory) {
  // Writing a file creates its folder, whose apostrophe again tests the quoting.
  const fs::path build = sandbox_.write("bu'ild/file", "").parent_path();
  // Neither the exported variable nor the change of directory may reach the next command.
  EXPECT_EQ(run({"pwd; export LEFT=over; cd /", build}).text, build.string() + "\n");
  EXPECT_EQ(text_of("echo $PWD$LEFT"), sandbox_.workspace().string() + "\n");

  const auto missing = run({"echo ran", build / "missing"});
  EXPECT_THAT(missing.text, EndsWith("missing: No such file or directory\n\nExit code 1"));
  // The command must not run at all when its directory cannot be entered, rather than run
  // somewhere else.
  EXPECT_THAT(missing.text, Not(HasSubstr("ran\n")));
}

TEST_F(ShellPoolTest, CapturesPrivatelyAndLeavesNothingBehind) {
  // The capture files exist only while a command runs, so the command itself has to look at them.
  EXPECT_EQ(text_of("stat -c %a \"$TMPDIR\"/zelvane-{stdout,stderr,status}-*"), "600\n600\n600\n");
  const std::string shell = std::to_string(std::stoi(text_of("echo $$")));
  // Its input and output are the pipes that we hold the other ends of.
  std::multiset<std::string> streams = descriptor_targets(shell);
  std::erase_if(streams, [](const std::string& target) { return !target.starts_with("pipe:"); });
  // Capture files that we still held open would be counted too, so 2 also shows that none are left
  // from the earlier commands.
  EXPECT_EQ(held(streams, captures()), 2u);
  // A time-out of zero stops the command and costs the shell its bash, as the new process id
  // shows.
  EXPECT_TRUE(run({.command = "sleep 600", .timeout_ms = 0}).interrupted);
  EXPECT_NE(text_of("echo $$"), shell + "\n");
  // Signal 0 only asks whether the process exists. A zombie still does, so the failure proves that
  // it was waited for as well.
  EXPECT_NE(::kill(std::stoi(shell), 0), 0) << "the old shell is alive or a zombie";
  // Pipes are told apart by their numbers, so those of the new bash do not count here.
  EXPECT_EQ(held(streams, captures()), 0u);
  EXPECT_TRUE(fs::is_empty(captures()));

  fs::remove(captures());
  EXPECT_TRUE(error_of(shell_.execute_command({"ls"}, sandbox_.context())).is(ErrorKind::NotFound));
}

TEST_F(ShellPoolTest, StopsASilentOrOverdueCommand) {
  const auto overdue = run({.command = "sleep 600", .timeout_ms = 50});
  EXPECT_THAT(overdue.text,
              StartsWith("\nCommand was aborted before completion (timeout reached)\nHint: this"));
  EXPECT_EQ(overdue.exit_code, 143);

  // The silence limit belongs to the pool, so another limit needs another pool.
  ShellPool impatient({.silence = 50ms});
  SessionShell shell(impatient);
  const auto silent = must(shell.execute_command({"sleep 600"}, sandbox_.context()));
  EXPECT_THAT(silent.text, StartsWith("\nCommand killed due to 50ms silence."));
  EXPECT_TRUE(silent.interrupted);
}

TEST_F(ShellPoolTest, ACommandThatHasPrintedRunsUntilItsTimeOut) {
  const Descriptor started = open_lifeline("started");
  // The jump may come while the shell still reports the start, so it stays below that time limit.
  ShellPool pool({.silence = 4s});
  SessionShell shell(pool);
  auto running = std::async([&] {
    return must(shell.execute_command({"echo word; echo >started; sleep 600"}, sandbox_.context()));
  });
  wait_on(started, POLLIN);
  sandbox_.clock().advance(4s);
  // This waits in real time after the clock has passed the silence limit. Still running means that
  // the printed word lifted that limit.
  EXPECT_EQ(running.wait_for(1200ms), std::future_status::timeout);
  // Now the clock passes the default longest time-out of 600,000 ms, the only limit left.
  sandbox_.clock().advance(600s);
  EXPECT_EQ(running.get().text, "word\n\nCommand was aborted before completion (timeout reached)");
}

TEST_F(ShellPoolTest, CancellingKillsTheWholeGroupAndSparesEarlierJobs) {
  const Descriptor earlier = open_lifeline("earlier");
  const Descriptor current = open_lifeline("current");
  // This background job outlives its command and holds the first FIFO open through descriptor 3.
  const pid_t job = std::stoi(text_of("exec 3>earlier; sleep 600 & echo $!"));

  std::stop_source stop;
  auto running = std::async([&] {
    // The processes ignore SIGTERM, and `timeout` moves its children into a group of their own, so
    // neither a polite signal nor killing a single group would end them all. The echo to
    // descriptor 3 tells the test that the innermost bash is running.
    return shell_.execute_command({"exec 3>current; trap '' TERM; sleep 600 & timeout 600 bash -c "
                                   "'trap \"\" TERM; echo >&3; sleep 600 | cat'"},
                                  sandbox_.context().with_stop(stop.get_token()));
  });
  wait_on(current, POLLIN);
  stop.request_stop();
  EXPECT_TRUE(error_of(running.get()).is(ErrorKind::Cancelled));
  // The hang-up comes only once every process holding the second FIFO is gone, while the first
  // must stay open for the whole 50 ms.
  EXPECT_EQ(wait_on(current, 0), POLLHUP);
  EXPECT_EQ(wait_on(earlier, 0, 50ms), 0);
  ::kill(job, SIGKILL);
}

TEST_F(ShellPoolTest, KeepsTheEndsOfLongOutput) {
  // Exactly 30,000 bytes pass uncut. One more, and 15,000 are kept from each end.
  EXPECT_EQ(text_of("printf %30000s").size(), 30'000u);
  const std::string half(15'000, ' ');
  EXPECT_EQ(text_of("printf %30001s"), half + "\n\n... [1 lines truncated] ...\n\n" + half);
  // Repair triples these, and the cuts fall inside characters.
  const std::string repaired = replace_all(half.substr(0, 4'999), " ", "\uFFFD");
  EXPECT_EQ(text_of("printf a; printf %12000s | tr ' ' '\\377'; printf z"),
            "a" + repaired + "\n\n... [1 lines truncated] ...\n\n" + repaired + "z");

  const auto peak_kib = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // The peak never falls, so only its growth during the next command tells anything. Linux gives
    // it in KiB.
    return usage.ru_maxrss;
  };
  const auto before = peak_kib();
  const std::string huge = text_of("yes 123456789 | head -n 10000000");
  // Ten million lines of 10 bytes make 100 MB, of which each end keeps 1,500 lines, so 9,997,000
  // are dropped. The growth allowed below is about half of the output, so it cannot have been held
  // whole.
  EXPECT_THAT(huge, HasSubstr("9\n\n\n... [9997000 lines truncated] ...\n\n1"));
  if (!HOLDS_FREED_MEMORY) {
    EXPECT_LT(peak_kib() - before, 50'000);
  }
}

TEST_F(ShellPoolTest, ClosesIdleShellsOnlyWhenThereAreMany) {
  ShellPool small({.shells = 2});
  SessionShell sessions[3] = {SessionShell(small), SessionShell(small), SessionShell(small)};
  const auto shell_of = [&](SessionShell& session) {
    return must(session.execute_command({"echo $$"}, sandbox_.context())).text;
  };
  const std::string first = shell_of(sessions[0]);
  // Just beyond the default idle time of 300 seconds.
  sandbox_.clock().advance(301s);
  const std::string second = shell_of(sessions[1]);
  EXPECT_NE(first, second);
  // The first shell is idle by now, but only one was running when the second started, which is
  // below the limit of 2.
  EXPECT_EQ(::kill(std::stoi(first), 0), 0);
  // Two are running now, so the idle first one is closed, while the second was used a moment ago
  // and keeps its process.
  shell_of(sessions[2]);
  EXPECT_NE(::kill(std::stoi(first), 0), 0);
  EXPECT_EQ(shell_of(sessions[1]), second);

  sessions[1].close();
  EXPECT_NE(::kill(std::stoi(second), 0), 0) << "a closed shell is alive or a zombie";
}

// A process's log can be set up only once, so that happens in a child.
TEST(ShellLogDeathTest, KeepsSecretsInACommandAndItsOutputOutOfTheLog) {
  Sandbox sandbox;
  const fs::path directory = sandbox.root() / "logs";
  const std::string key = "sk-" + std::string(64, 'k');
  const auto run_logged = [&] {
    fs::create_directory(directory);
    must(log::install(directory, log::Level::Debug));
    SessionShell shell;
    // The key goes to both output streams as well as into the command's text, and the sleep lasts
    // long enough for the progress message expected below.
    const std::string command = fmt::format("echo {0}; sleep 1.2; echo {0} >&2; exit 3", key);
    must(shell.execute_command({command}, sandbox.context()));
    // Ends the child at once, without running destructors or exit handlers.
    std::_Exit(0);
  };
  EXPECT_EXIT(run_logged(), ::testing::ExitedWithCode(0), "");

  const std::string logged = sandbox.read(directory / "zelvane.log");
  EXPECT_THAT(logged, HasSubstr("Still executing command"));
  EXPECT_THAT(logged, HasSubstr("Command failed with exit_code 3"));
  // Looking for the first 12 characters also catches a key that was logged only in part.
  EXPECT_THAT(logged, Not(HasSubstr(key.substr(0, 12))));
}

}  // namespace
}  // namespace zelvane::shell
