/*
 * Starts children with their standard streams wired up, waits for them and ends them. A spawn
 * settles program, arguments and variables, then connects the streams, launches, and notes the
 * child for cleanup at exit. Waiting and killing meet in one reap, and the stored status keeps a
 * child from being reaped or signalled by number again. The identities of the pipes, recorded at
 * spawn, let holders outside the process group be found later, even after the reap.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <thread>

#include "base/live_children.h"
#include "base/spawner.h"
#include "base/text.h"
#include "base/thread_pool.h"

namespace zelvane::inline base {
namespace {

// For a child that was reaped elsewhere, or whose keeper is gone.
constexpr ExitStatus UNKNOWN_STATUS{.code = -1};

// The child's ends of its standard streams.
class ChildStreams {
 public:
  // Returns our end of the child's standard stream, which is closed for Stdio::Null and
  // Stdio::Given.
  Result<Pipe> connect(int stream, Stdio kind, const Descriptor* given = nullptr) {
    if (kind == Stdio::Given) {
      if (!given || !*given) return fail(Error::from_errno(EBADF));
      // The duplicate refers to the same open file, so the child shares its offset and flags,
      // while the caller's own descriptor stays open.
      Descriptor shared(fcntl(given->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
      if (!shared) return fail_with_errno();
      TRY(keep(stream, std::move(shared)));
      return Pipe();
    }
    if (kind == Stdio::Null) {
      TRY(auto nothing, open_file("/dev/null", O_RDWR));
      TRY(keep(stream, std::move(nothing)));
      return Pipe();
    }
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC) != 0) return fail_with_errno();
    // pipe2 puts the read end first. The child reads its input but writes the other two, so after
    // the swap ends[0] is ours in either case.
    if (stream == STDIN_FILENO) std::swap(ends[0], ends[1]);
    Descriptor ours(ends[0]);
    TRY(keep(stream, Descriptor(ends[1])));
    // Only our end becomes non-blocking, as Pipe requires. The two ends are separate open files,
    // so the child still gets the blocking stream that programs expect.
    if (fcntl(ours.get(), F_SETFL, O_NONBLOCK) != 0) return fail_with_errno();
    return Pipe(std::move(ours));
  }

  std::array<int, 3> descriptors() const {
    return {ends_[0].get(), ends_[1].get(), ends_[2].get()};
  }

 private:
  // The child puts each end in its place in turn, which must not overwrite another end.
  Result<void> keep(int stream, Descriptor end) {
    // If the host runs with descriptor 0 closed, the end meant for output may come out as 0, and
    // placing the input there would destroy it. The duplicate is numbered 3 or higher.
    if (end.get() <= STDERR_FILENO) {
      end = Descriptor(fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
      if (!end) return fail_with_errno();
    }
    ends_.at(stream) = std::move(end);
    return {};
  }

  std::array<Descriptor, 3> ends_;
};

// The pointers lead into `texts`, which must stay alive and unchanged until the launch is over. A
// nul byte is refused since the child would see the text cut short there; the closing null pointer
// marks the end of the list for exec.
Result<std::vector<char*>> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) {
    if (text.find('\0') != std::string::npos) return fail("nul byte found in provided data");
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

Environment child_environment(const Command& command, const Context& context) {
  Environment::Variables variables = command.environment;
  const auto& inherited = context.environment().variables();
  // insert skips names that are already present, so the command's own value wins over the
  // inherited one.
  variables.insert(inherited.begin(), inherited.end());
  return Environment(std::move(variables));
}

std::vector<std::string> assignments(const Environment& environment) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : environment.variables()) {
    lines.push_back(fmt::format("{}={}", name, value));
  }
  return lines;
}

// Both ends of a pipe have the same device and inode, so the identity of our end also matches the
// child's end in other processes.
std::optional<FileId> file_id(const Pipe& pipe) {
  struct stat status {};
  if (!pipe.is_open() || fstat(pipe.descriptor(), &status) != 0) return std::nullopt;
  return FileId{status.st_dev, status.st_ino};
}

Result<void> collect(Pipe& pipe, std::string& text, const Context& context) {
  TRY(const std::size_t got, pipe.read(text, context));
  // The closed pipe is what ends the loop in run_process.
  if (got == 0) pipe.close();
  return {};
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const Command& command, const Context& context) {
  const Environment environment = child_environment(command, context);
  auto program =
      contains(command.program, "/") ? command.program : find_program(command.program, environment);
  if (!program) return fail(Error::from_errno(ENOENT));
  // The child may start in another folder, where a relative name would find another program.
  if (program->is_relative()) {
    std::error_code problem;
    program = fs::absolute(*program, problem);
    TRY(to_result(problem));
  }
  std::vector<std::string> arguments = command.args;
  // The child sees the name as it was asked for, while `program` holds the path that was found.
  arguments.insert(arguments.begin(), command.program);
  std::vector<std::string> variables = assignments(environment);
  TRY(const auto argv, c_strings(arguments));
  TRY(const auto envp, c_strings(variables));

  // Holds our copies of the child's ends until this function returns. They must close then: as
  // long as one stayed open, reading the child's output would never reach an end.
  ChildStreams streams;
  ChildProcess child;
  TRY(child.input_, streams.connect(STDIN_FILENO, command.input, command.given_input));
  TRY(child.output_, streams.connect(STDOUT_FILENO, command.output));
  TRY(child.errors_, streams.connect(STDERR_FILENO, command.errors));
  TRY(child.launched_,
      launch({.program = program->c_str(),
              .argv = argv.data(),
              .envp = envp.data(),
              .directory = command.directory.empty() ? nullptr : command.directory.c_str(),
              .folder = command.folder ? command.folder->get() : -1,
              .stdio = streams.descriptors()}));
  note_child(child.pid(), child.exit_descriptor(), child.input_.descriptor());
  child.keeper_ = keeper_pid(child.launched_);
  for (const Pipe* pipe : {&child.input_, &child.output_, &child.errors_}) {
    if (const auto id = file_id(*pipe)) child.pipes_.insert(*id);
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : launched_(std::exchange(other.launched_, {})),
      keeper_(other.keeper_),
      pipes_(std::move(other.pipes_)),
      status_(other.status_),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      errors_(std::move(other.errors_)) {}

ChildProcess::~ChildProcess() { kill(); }

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (status_ || pid() <= 0) return status_;
  pollfd exit{exit_descriptor(), POLLIN, 0};
  // A timeout of 0 makes this a look without a wait.
  if (TEMP_FAILURE_RETRY(poll(&exit, 1, 0)) != 1) return std::nullopt;
  // A failed reap is stored as unknown too, so it is not tried a second time.
  status_ = reap().value_or(UNKNOWN_STATUS);
  return status_;
}

Result<ExitStatus> ChildProcess::reap() {
  forget_child(pid());
  const auto status = base::reap(launched_);
  // Dropped before the status is examined, so that they go on failure as well.
  launched_.keeper.reset();
  launched_.ended = Descriptor();
  TRY(const std::optional<int> waited, status);
  if (!waited) return UNKNOWN_STATUS;
  // A child ended by SIGKILL, which is 9, gives code 137 and signal 9; one that calls exit(3)
  // gives code 3 and signal 0.
  if (WIFSIGNALED(*waited)) return ExitStatus{128 + WTERMSIG(*waited), WTERMSIG(*waited)};
  return ExitStatus{WEXITSTATUS(*waited)};
}

Result<ExitStatus> ChildProcess::wait(const Context& context) {
  while (!try_wait()) {
    pollfd exit{exit_descriptor(), POLLIN, 0};
    // Only sleeps; try_wait does the reaping. When the Context ends first, the child runs on and
    // can be waited for again.
    TRY(context.poll({&exit, 1}));
  }
  return *status_;
}

void ChildProcess::kill() { std::ignore = kill_and_reap(); }

Result<void> ChildProcess::kill_and_reap() {
  // Once the child is reaped, its number may be someone else's.
  if (status_ || pid() <= 0) return {};
  // The negative number addresses the whole group, which bears the child's pid. This has to
  // precede the reap, after which the number may be reused.
  if (number_held(launched_)) ::kill(-pid(), SIGKILL);
  auto status = reap();
  // Set before a failure is reported, so the destructor finds the child settled.
  status_ = status.value_or(UNKNOWN_STATUS);
  if (!status) return fail(status.error());
  return {};
}

bool ChildProcess::pipes_held() const {
  return !holders_beneath(keeper_, pipes_, list_processes()).empty();
}

void ChildProcess::kill_pipe_holders() const {
  // A holder may start another meanwhile, which holds the pipe too: it is found in the next round.
  constexpr int ROUNDS = 100;
  // The pauses add up to one second at most, which bounds the chase after processes that keep
  // starting others.
  for (int round = 0; round < ROUNDS; ++round) {
    const auto holders = holders_beneath(keeper_, pipes_, list_processes());
    if (holders.empty()) return;
    for (const auto& [pid, listed] : holders) {
      // The listing may be out of date by now, so the start time tells the listed process from a
      // later one with the same pid.
      signal_listed(pid, SIGKILL, [&listed](const ProcessEntry& now) {
        return now.start_time == listed.start_time;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void retire(ChildProcess child, Duration grace, Reach reach) {
  child.input().close();
  // Without a thread the child is dropped, and so killed, at once.
  std::ignore = run_in_background([child = std::move(child), grace, reach]() mutable {
    // One deadline covers both waits: with a grace of 2 s and a child that ends after 0.5 s, the
    // pipe holders have 1.5 s left.
    const auto until = std::chrono::steady_clock::now() + grace;
    if (child.exit_descriptor() >= 0) {
      pollfd exit{child.exit_descriptor(), POLLIN, 0};
      TEMP_FAILURE_RETRY(poll(&exit, 1, static_cast<int>(whole_ms(grace))));
    }
    if (reach == Reach::PipeHolders) {
      constexpr auto LOOK_INTERVAL = std::chrono::milliseconds(20);
      while (std::chrono::steady_clock::now() < until && child.pipes_held()) {
        std::this_thread::sleep_for(LOOK_INTERVAL);
      }
    }
    // Needed even when the child has exited by itself, as the poll above does not reap it.
    child.kill();
    if (reach == Reach::PipeHolders) child.kill_pipe_holders();
  });
}

Result<ProcessOutput> run_process(Command command, std::string_view input, const Context& context) {
  command.input = command.output = command.errors = Stdio::Pipe;
  // An early return below destroys `child`, which kills its group.
  TRY(ChildProcess child, ChildProcess::spawn(command, context));

  ProcessOutput result;
  while (child.output().is_open() || child.errors().is_open()) {
    // Tells the program that its input is over. poll then skips the entry, as its descriptor is
    // negative.
    if (input.empty()) child.input().close();
    std::array<pollfd, 3> pipes = {{{child.input().descriptor(), POLLOUT, 0},
                                    {child.output().descriptor(), POLLIN, 0},
                                    {child.errors().descriptor(), POLLIN, 0}}};
    TRY(context.poll(pipes));
    // A program is free not to read its input.
    if (pipes[0].revents) {
      // If 4096 of 10000 bytes fit, 5904 stay for the next round. A failed write drops the whole
      // rest, and the next round closes the pipe.
      input.remove_prefix(child.input().write_some(input).value_or(input.size()));
    }
    // Tests for any event, as a hang-up without data must also lead to the read that finds the
    // end.
    if (pipes[1].revents) TRY(collect(child.output(), result.output, context));
    if (pipes[2].revents) TRY(collect(child.errors(), result.errors, context));
  }
  // The loop may end with input unsent; a child still reading would otherwise keep the wait below
  // from ending.
  child.input().close();
  TRY(result.status, child.wait(context));
  return result;
}

std::optional<fs::path> find_program(std::string_view program, const Environment& environment) {
  const auto is_executable = [](const fs::path& path) {
    return is_plain_file(path) && access(path.c_str(), X_OK) == 0;
  };
  if (contains(program, "/")) {
    return is_executable(program) ? std::optional<fs::path>(program) : std::nullopt;
  }
  for (const std::string_view folder :
       split(environment.get("PATH").value_or("/bin:/usr/bin"), ':')) {
    // An empty entry would mean the workspace, which must not supply the programs we run.
    if (folder.empty()) continue;
    // The first match in PATH order wins. A relative folder gives a relative path, which spawn
    // makes absolute.
    if (fs::path path = fs::path(folder) / program; is_executable(path)) return path;
  }
  return std::nullopt;
}

}  // namespace zelvane::inline base
