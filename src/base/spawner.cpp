#include "base/spawner.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process_table.h"
#include "base/spawner_protocol.h"
#include "base/thread_pool.h"

namespace zelvane::inline base {
namespace {

// The kernel's own sigaction, which is not the C library's. All zeros stand for SIG_DFL.
struct KernelSigaction {
  std::uint64_t words[4] = {};
};
constexpr long KERNEL_SIGSET_BYTES = 8;
constexpr int LAST_SIGNAL = 64;
constexpr int FIRST_OTHER_DESCRIPTOR = 3;
// The keeper answers at once; one that has not within this time (stopped, say) does not answer.
constexpr auto KEEPER_ANSWER_LIMIT = std::chrono::seconds(5);
constexpr auto END_CHECK_INTERVAL = std::chrono::milliseconds(50);

// The moment by which the keeper must have answered, on the system's clock: a keeper that does
// not answer has nothing to do with a Context's clock.
class Deadline {
 public:
  static Deadline after(Duration wait) { return Deadline(std::chrono::steady_clock::now() + wait); }

  bool passed() const { return std::chrono::steady_clock::now() >= at_; }
  // For poll(2): rounded up, so that a wait does not end just before the moment.
  int left_ms() const {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  }

 private:
  explicit Deadline(Instant at) : at_(at) {}

  Instant at_;
};

// The code between vfork and exec runs on the host's memory while the thread that forked waits.
// It may touch nothing but its own stack, so it calls the kernel directly, past any library (a
// sanitizer's too) that might take a lock or keep state.
#define CHILD_SIDE __attribute__((noinline, no_sanitize("address", "undefined")))

[[noreturn]] CHILD_SIDE void report_failure(int report) {
  const int code = errno;
  syscall(SYS_write, report, &code, sizeof code);
  syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Every descriptor but the standard streams and the report, which closes itself at the exec.
CHILD_SIDE void close_other_descriptors(int report, long open_max) {
  const bool below = report == FIRST_OTHER_DESCRIPTOR ||
                     syscall(SYS_close_range, FIRST_OTHER_DESCRIPTOR, report - 1, 0) == 0;
  if (below && syscall(SYS_close_range, report + 1, ~0U, 0) == 0) return;
  for (long descriptor = FIRST_OTHER_DESCRIPTOR; descriptor < open_max; ++descriptor) {
    if (descriptor != report) syscall(SYS_close, descriptor);
  }
}

[[noreturn]] CHILD_SIDE void become_child(const LaunchPlan& plan, bool dies_with_host, pid_t host,
                                          int report, long open_max) {
  // The thread that forked blocks every signal, so none can arrive before the host's handlers
  // are gone.
  const KernelSigaction by_default;
  for (int signal = 1; signal <= LAST_SIGNAL; ++signal) {
    syscall(SYS_rt_sigaction, signal, &by_default, nullptr, KERNEL_SIGSET_BYTES);
  }
  if (dies_with_host) {
    if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) report_failure(report);
    // The host ended before the signal was set, so it would never come.
    if (syscall(SYS_getppid) != host) syscall(SYS_exit_group, 127);
  }
  if (syscall(SYS_setsid) < 0) report_failure(report);
  // Before the streams are put in place, which could take the folder's number.
  if (plan.folder >= 0 && syscall(SYS_fchdir, plan.folder) != 0) report_failure(report);
  if (plan.folder < 0 && plan.directory && syscall(SYS_chdir, plan.directory) != 0) {
    report_failure(report);
  }
  for (int stream = 0; stream < 3; ++stream) {
    if (syscall(SYS_dup3, plan.stdio[stream], stream, 0) < 0) report_failure(report);
  }
  close_other_descriptors(report, open_max);
  const std::uint64_t no_signals = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, KERNEL_SIGSET_BYTES);
  syscall(SYS_execve, plan.program, plan.argv, plan.envp);
  report_failure(report);
}

#undef CHILD_SIDE

// Of kind Busy where the host lacks descriptors, memory or processes at this moment, which a later
// start may not meet.
Error start_error(int code) {
  const Error error = Error::from_errno(code);
  const bool for_now = code == EMFILE || code == ENFILE || code == EAGAIN || code == ENOMEM;
  return for_now ? error.with_kind(ErrorKind::Busy) : error;
}

// Runs on the spawning thread. Once vfork returns, the child has either run its program or
// written why it could not; a successful exec closes the report without a word.
Result<pid_t> start_child(const LaunchPlan& plan, bool dies_with_host) {
  static const long open_max = sysconf(_SC_OPEN_MAX);
  std::array<int, 2> report{};
  if (pipe2(report.data(), O_CLOEXEC) != 0) return fail(start_error(errno));
  const Descriptor reading(report[0]);
  const pid_t host = getpid();
  // The host's memory is not copied, which a fork of a large host would take milliseconds for.
  const pid_t pid = vfork();
  if (pid == 0) become_child(plan, dies_with_host, host, report[1], open_max);
  const int vfork_error = errno;
  close(report[1]);
  if (pid < 0) return fail(start_error(vfork_error));

  int code = 0;
  if (TEMP_FAILURE_RETRY(read(reading.get(), &code, sizeof code)) != sizeof code) return pid;
  int status = 0;
  TEMP_FAILURE_RETRY(waitpid(pid, &status, 0));
  return fail(start_error(code));
}

class SpawningThread {
 public:
  Result<pid_t> launch(const LaunchPlan& plan, bool dies_with_host = true) {
    std::packaged_task<Result<pid_t>()> task(
        [&plan, dies_with_host] { return start_child(plan, dies_with_host); });
    auto started = task.get_future();
    {
      const std::lock_guard lock(mutex_);
      if (!running_) TRY(start());
      tasks_.push_back(std::move(task));
    }
    woken_.notify_one();
    return started.get();
  }

 private:
  // Blocks every signal for good: a signal meant for the host belongs to its other threads, and
  // a child must receive none before its handlers are reset.
  Result<void> start() {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      std::thread(&SpawningThread::serve, this).detach();
      running_ = true;
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!running_) return fail("Failed to start the thread that starts child processes");
    return {};
  }

  [[noreturn]] void serve() {
    for (;;) {
      std::unique_lock lock(mutex_);
      woken_.wait(lock, [this] { return !tasks_.empty(); });
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable woken_;
  bool running_ = false;                                   // Guarded by mutex_.
  std::deque<std::packaged_task<Result<pid_t>()>> tasks_;  // Guarded by mutex_.
};

// Never destroyed: the thread runs until the process ends.
SpawningThread& spawning_thread() {
  static auto& thread = *new SpawningThread;
  return thread;
}

// A descriptor that becomes readable once `pid`, a child of the host's own, has ended: its pidfd,
// or where the system gives none (a kernel before 5.3, a container profile that does not know the
// call), a pipe whose other end a thread closes once it has seen the child end. That thread only
// looks, so the child stays unreaped, its number taken, until `reap`.
Result<Descriptor> watch_end(pid_t pid) {
  Descriptor process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (process) return process;
  std::array<int, 2> ends{};
  if (pipe2(ends.data(), O_CLOEXEC) != 0) return fail_with_errno();
  Descriptor reading(ends[0]);
  TRY(run_in_background([pid, writing = Descriptor(ends[1])]() mutable {
    siginfo_t info{};
    TEMP_FAILURE_RETRY(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT));
    writing = Descriptor();
  }));
  return reading;
}

// Sends `signal` to `pid`, a process found in `session` a moment ago, unless the number has passed
// to another process since.
void signal_in_session(pid_t pid, pid_t session, int signal) {
  signal_listed(pid, signal, [session](const ProcessEntry& now) { return now.session == session; });
}

// A session that a child of the keeper led: its number, and when its leader started, which tells
// it from a later session that another process may open under the same number once it is empty.
struct StartedSession {
  pid_t id;
  unsigned long long start_time;
};

// The processes still in `sessions`, each with its session.
std::vector<std::pair<pid_t, pid_t>> left_in(const std::vector<StartedSession>& sessions) {
  const auto processes = list_processes();
  std::set<pid_t> ours;
  for (const StartedSession& session : sessions) {
    const auto leader = processes.find(session.id);
    // A leader with another start is someone else's, whose session took the number.
    if (leader == processes.end() || leader->second.start_time == session.start_time) {
      ours.insert(session.id);
    }
  }
  std::vector<std::pair<pid_t, pid_t>> found;
  const pid_t self = getpid();
  for (const auto& [pid, process] : processes) {
    if (process.live && pid != self && ours.contains(process.session)) {
      found.emplace_back(pid, process.session);
    }
  }
  return found;
}

// SIGTERM to what is left in `sessions`, so that programs such as git can remove their lock files,
// then SIGKILL after a grace.
void end_sessions(const std::vector<StartedSession>& sessions) {
  constexpr auto GRACE = std::chrono::milliseconds(250);
  constexpr auto POLL_INTERVAL = std::chrono::milliseconds(10);
  constexpr int KILLING_ROUNDS = 100;
  auto left = left_in(sessions);
  if (left.empty()) return;
  for (const auto& [pid, session] : left) signal_in_session(pid, session, SIGTERM);
  for (const auto until = std::chrono::steady_clock::now() + GRACE;
       std::chrono::steady_clock::now() < until && !left.empty(); left = left_in(sessions)) {
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
  for (int round = 0; round < KILLING_ROUNDS && !left.empty(); ++round, left = left_in(sessions)) {
    for (const auto& [pid, session] : left) signal_in_session(pid, session, SIGKILL);
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

}  // namespace

// The host's end of the keeper's socket is its only link to the keeper, so the kernel closes it,
// and the keeper ends what it keeps, however the host ends. Requests and replies go one at a time.
class Keeper {
 public:
  // Starts the keeper, which says first whether it can adopt orphans. Fails of kind Busy where the
  // host lacks descriptors, memory or processes at this moment; otherwise the keeper cannot run
  // here (not found, not a program of this machine, or it ended before its first word).
  static Result<std::shared_ptr<Keeper>> start() {
    TRY(const fs::path program, find_program());
    std::array<int, 2> ends{};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
      return fail(start_error(errno));
    }
    Descriptor ours(ends[0]);
    TRY(const Descriptor theirs, above_streams(Descriptor(ends[1])));
    TRY(const Descriptor null_stream,
        above_streams(Descriptor(open("/dev/null", O_RDWR | O_CLOEXEC))));
    std::string name = program.filename().native();
    char* const argv[] = {name.data(), nullptr};
    char* const envp[] = {nullptr};
    TRY(const pid_t pid,
        spawning_thread().launch({.program = program.c_str(),
                                  .argv = argv,
                                  .envp = envp,
                                  .directory = "/",
                                  .stdio = {theirs.get(), null_stream.get(), null_stream.get()}},
                                 false));
    auto keeper = std::shared_ptr<Keeper>(new Keeper(std::move(ours), pid));
    const auto hello = keeper->read_reply(Deadline::after(KEEPER_ANSWER_LIMIT));
    if (!hello && hello.error().is(ErrorKind::TimedOut)) {
      // A start that did not answer may have been slow: the next launch tries again.
      ::kill(pid, SIGKILL);
      return fail(ErrorKind::Busy, "the keeper of child processes did not answer at its start");
    }
    if (!hello) return fail("the keeper of child processes did not start");
    if (hello->error != 0) {
      log::warn(
          "[PROCESS] The keeper of child processes cannot adopt orphaned processes ({}); what "
          "leaves the session of a command may outlive the host",
          Error::from_errno(hello->error).message());
    }
    return keeper;
  }

  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Its socket closes first, so that it ends what is left and exits.
  ~Keeper() {
    socket_ = Descriptor();
    const pid_t pid = pid_;
    const auto wait = [pid] {
      int status = 0;
      TEMP_FAILURE_RETRY(waitpid(pid, &status, 0));
    };
    if (!run_in_background(wait)) wait();
  }

  pid_t pid() const { return pid_; }

  // Once an exchange has failed, the keeper did not answer, or it is gone.
  bool broken() const {
    const std::lock_guard lock(mutex_);
    return broken_ || hung_ || gone();
  }

  // Whether the keeper has ended, killed perhaps: the kernel has closed its end of the socket.
  bool gone() const {
    pollfd socket{socket_.get(), POLLRDHUP, 0};
    return TEMP_FAILURE_RETRY(poll(&socket, 1, 0)) != 0 &&
           (socket.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
  }

  // For a keeper that is gone: its children died with it, and what they started moved to init.
  void end_what_is_left() {
    std::vector<StartedSession> sessions;
    {
      const std::lock_guard lock(mutex_);
      sessions = std::exchange(sessions_, {});
    }
    end_sessions(sessions);
  }

  Result<Launched> launch(const LaunchPlan& plan) {
    keeping::RequestHeader header{.kind = keeping::Request::Launch};
    // The keeper's own folder is not the host's, which a child without a folder starts in.
    Descriptor here;
    int folder = plan.folder;
    const char* directory = folder >= 0 || !plan.directory ? "" : plan.directory;
    if (folder < 0) {
      here = Descriptor(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!here) return fail_with_errno();
      folder = here.get();
    }
    std::string body = fmt::format("{}{}{}{}", plan.program, '\0', directory, '\0');
    for (char* const* each = plan.argv; *each; ++each, ++header.arguments) {
      body.append(*each).push_back('\0');
    }
    for (char* const* each = plan.envp; *each; ++each, ++header.variables) {
      body.append(*each).push_back('\0');
    }
    if (body.size() > keeping::MAX_BODY_BYTES) return fail(Error::from_errno(E2BIG));
    header.body_bytes = static_cast<std::uint32_t>(body.size());
    std::vector<int> descriptors(plan.stdio.begin(), plan.stdio.end());
    descriptors.push_back(folder);
    header.has_folder = 1;

    const std::lock_guard lock(mutex_);
    Descriptor ended;
    TRY(const keeping::Reply reply, ask(header, descriptors, body, &ended));
    if (reply.error != 0) return fail(Error::from_errno(reply.error));
    if (!ended) {
      // The descriptor found no room here, so the child's end could not be seen. Unreaped, its
      // number is still its own.
      ::kill(-reply.pid, SIGKILL);
      std::ignore = ask({.kind = keeping::Request::Reap, .pid = reply.pid}, {}, {});
      return fail(Error::from_errno(EMFILE));
    }
    remember_session(reply.pid);
    return Launched{.pid = reply.pid, .ended = std::move(ended)};
  }

  // The keeper serves one request at a time, so it is asked only once it has closed `ended`.
  Result<std::optional<int>> reap(pid_t pid, const Descriptor& ended) {
    TRY(await_end(pid, ended));
    const std::lock_guard lock(mutex_);
    const auto reply = ask({.kind = keeping::Request::Reap, .pid = pid}, {}, {});
    if (!reply && reply.error().is(ErrorKind::TimedOut)) return fail(reply.error());
    if (!reply || reply->error != 0) return std::nullopt;
    return reply->status;
  }

 private:
  Keeper(Descriptor socket, pid_t pid) : socket_(std::move(socket)), pid_(pid) {}

  static Result<fs::path> find_program() {
    // Where this code was loaded from: the module, or a test program built beside it.
    Dl_info self{};
    link_map* object = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&find_program), &self, reinterpret_cast<void**>(&object),
                RTLD_DL_LINKMAP) == 0 ||
        !object || !object->l_name) {
      return fail("cannot tell where the module is");
    }
    // The main program has no name of its own there.
    const char* loaded = *object->l_name ? object->l_name : "/proc/self/exe";
    std::error_code problem;
    const fs::path module = fs::canonical(loaded, problem);
    TRY(to_result(problem));
    fs::path program = module.parent_path() / keeping::PROGRAM_NAME;
    if (access(program.c_str(), X_OK) != 0) return fail_with_errno();
    return program;
  }

  // Its streams are put in place one after the other, which must not overwrite one another.
  static Result<Descriptor> above_streams(Descriptor descriptor) {
    if (!descriptor) return fail(start_error(errno));
    if (descriptor.get() > STDERR_FILENO) return descriptor;
    Descriptor moved(fcntl(descriptor.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved) return fail(start_error(errno));
    return moved;
  }

  // Waits until the keeper has closed `ended`, the pipe that tells the end of its child `pid`,
  // which has ended or been sent SIGKILL. A child may take long to end, but a keeper that has not
  // said so long after its child ended does not answer.
  Result<void> await_end(pid_t pid, const Descriptor& ended) {
    std::optional<Deadline> answer_by;
    for (;;) {
      pollfd end{ended.get(), POLLIN, 0};
      if (TEMP_FAILURE_RETRY(poll(&end, 1, static_cast<int>(whole_ms(END_CHECK_INTERVAL)))) != 0) {
        return {};
      }
      // Unreaped, the child keeps its number.
      const auto child = read_process(pid);
      if (child && child->live) {
        answer_by.reset();
      } else if (!answer_by) {
        answer_by = Deadline::after(KEEPER_ANSWER_LIMIT);
      } else if (answer_by->passed()) {
        return not_answering();
      }
    }
  }

  // Ends a keeper that does not answer, as if it had been killed: its children die with it, and
  // what they started is ended before another keeper starts (Keepers::current), or at exit.
  Failure not_answering() {
    if (!hung_.exchange(true)) {
      log::warn(
          "[PROCESS] The keeper of child processes has not answered for {}s; it is ended with its "
          "children, and the next launch starts another",
          whole_ms(KEEPER_ANSWER_LIMIT) / 1000);
      ::kill(pid_, SIGKILL);
    }
    // Its end of the socket closes as it dies, which is how it is seen to be gone.
    pollfd socket{socket_.get(), POLLRDHUP, 0};
    TEMP_FAILURE_RETRY(poll(&socket, 1, static_cast<int>(whole_ms(KEEPER_ANSWER_LIMIT))));
    return fail(ErrorKind::TimedOut, "the keeper of child processes does not answer");
  }

  Result<keeping::Reply> ask(const keeping::RequestHeader& header,
                             const std::vector<int>& descriptors, std::string_view body,
                             Descriptor* passed = nullptr) {
    if (broken_ || hung_) return fail("the keeper of child processes has ended");
    auto reply = exchange(header, descriptors, body, passed);
    if (!reply) broken_ = true;
    if (!reply && reply.error().is(ErrorKind::TimedOut)) return not_answering();
    return reply;
  }

  Result<keeping::Reply> exchange(const keeping::RequestHeader& header,
                                  const std::vector<int>& descriptors, std::string_view body,
                                  Descriptor* passed) {
    const Deadline answer_by = Deadline::after(KEEPER_ANSWER_LIMIT);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * keeping::MAX_DESCRIPTORS)] = {};
    iovec part{const_cast<keeping::RequestHeader*>(&header), sizeof header};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (!descriptors.empty()) {
      message.msg_control = control;
      message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
      cmsghdr* rights = CMSG_FIRSTHDR(&message);
      rights->cmsg_level = SOL_SOCKET;
      rights->cmsg_type = SCM_RIGHTS;
      rights->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
      std::memcpy(CMSG_DATA(rights), descriptors.data(), sizeof(int) * descriptors.size());
    }
    // A stream socket takes the whole header with its descriptors, or nothing.
    TRY(await_socket(POLLOUT, answer_by));
    if (TEMP_FAILURE_RETRY(sendmsg(socket_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT)) !=
        static_cast<ssize_t>(sizeof header)) {
      return fail_with_errno();
    }
    while (!body.empty()) {
      TRY(await_socket(POLLOUT, answer_by));
      const ssize_t sent = TEMP_FAILURE_RETRY(
          send(socket_.get(), body.data(), body.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
      if (sent <= 0) return fail_with_errno();
      body.remove_prefix(static_cast<std::size_t>(sent));
    }
    return read_reply(answer_by, passed);
  }

  // Fails of kind TimedOut once `answer_by` has passed.
  Result<void> await_socket(short events, const Deadline& answer_by) const {
    for (;;) {
      pollfd socket{socket_.get(), events, 0};
      const int ready = TEMP_FAILURE_RETRY(poll(&socket, 1, answer_by.left_ms()));
      if (ready > 0) return {};
      if (ready < 0) return fail_with_errno();
      if (answer_by.passed()) return fail(ErrorKind::TimedOut, "no answer");
    }
  }

  // With the descriptor that came beside it, if any, in `passed`.
  Result<keeping::Reply> read_reply(const Deadline& answer_by, Descriptor* passed = nullptr) {
    keeping::Reply reply;
    auto* bytes = reinterpret_cast<char*>(&reply);
    for (std::size_t got = 0; got < sizeof reply;) {
      TRY(await_socket(POLLIN, answer_by));
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      iovec part{bytes + got, sizeof reply - got};
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t read = TEMP_FAILURE_RETRY(recvmsg(socket_.get(), &message, MSG_CMSG_CLOEXEC));
      if (read <= 0) return fail(Error::from_errno(read < 0 ? errno : EPIPE));
      for (cmsghdr* each = CMSG_FIRSTHDR(&message); each; each = CMSG_NXTHDR(&message, each)) {
        if (each->cmsg_level != SOL_SOCKET || each->cmsg_type != SCM_RIGHTS) continue;
        int descriptor = -1;
        std::memcpy(&descriptor, CMSG_DATA(each), sizeof descriptor);
        Descriptor received(descriptor);
        if (passed) *passed = std::move(received);
      }
      got += static_cast<std::size_t>(read);
    }
    return reply;
  }

  // Read while the child is unreaped, so that the number is surely its own. Those that have
  // emptied are forgotten whenever the list has doubled, so that it stays as long as what lives.
  void remember_session(pid_t leader) {
    const auto process = read_process(leader);
    sessions_.push_back({leader, process ? process->start_time : 0});
    if (sessions_.size() < forget_at_) return;
    const auto left = left_in(sessions_);
    std::erase_if(sessions_, [&](const StartedSession& session) {
      return session.id != leader && std::ranges::none_of(left, [&](const auto& each) {
               return each.second == session.id;
             });
    });
    forget_at_ = std::max(MIN_SESSIONS_KEPT, 2 * sessions_.size());
  }

  static constexpr std::size_t MIN_SESSIONS_KEPT = 64;

  mutable std::mutex mutex_;
  Descriptor socket_;
  pid_t pid_;
  bool broken_ = false;             // Guarded by mutex_.
  std::atomic<bool> hung_ = false;  // Once it did not answer, and was ended.
  // The sessions of the children started here, which may hold processes still.
  std::vector<StartedSession> sessions_;       // Guarded by mutex_.
  std::size_t forget_at_ = MIN_SESSIONS_KEPT;  // Guarded by mutex_.
};

namespace {

// The keeper that new children get: started at the first launch, and again after one has ended.
// None once the keeper proved unable to run here, which is said once; a start that failed for want
// of descriptors or memory fails its launch alone, and the next launch tries again.
class Keepers {
 public:
  Result<std::shared_ptr<Keeper>> current() {
    const std::lock_guard lock(mutex_);
    if (unavailable_ || (keeper_ && !keeper_->broken())) return keeper_;
    if (keeper_ && keeper_->gone()) keeper_->end_what_is_left();
    auto started = Keeper::start();
    if (started) {
      keeper_ = std::move(*started);
      if (!hooked_) hooked_ = std::atexit(end_left_at_exit) == 0;
    } else if (started.error().is(ErrorKind::Busy)) {
      return fail(started.error());
    } else {
      log::warn(
          "[PROCESS] Cannot start the keeper of child processes ({}); the host starts them itself, "
          "and what they leave running may outlive it",
          started.error().message());
      keeper_.reset();
      unavailable_ = true;
    }
    return keeper_;
  }

  // A keeper that lives ends all below it once the host has gone; one that was killed cannot.
  void end_left_by_dead_keeper() {
    const std::lock_guard lock(mutex_);
    if (keeper_ && keeper_->gone()) keeper_->end_what_is_left();
  }

 private:
  static void end_left_at_exit();

  std::mutex mutex_;
  std::shared_ptr<Keeper> keeper_;  // Guarded by mutex_.
  bool unavailable_ = false;        // Guarded by mutex_.
  bool hooked_ = false;             // Guarded by mutex_.
};

// Never destroyed: children may be started while the process exits.
Keepers& keepers() {
  static auto& keepers = *new Keepers;
  return keepers;
}

void Keepers::end_left_at_exit() { keepers().end_left_by_dead_keeper(); }

}  // namespace

Result<Launched> launch(const LaunchPlan& plan) {
  TRY(auto keeper, keepers().current());
  if (keeper) {
    TRY(Launched child, keeper->launch(plan));
    child.keeper = std::move(keeper);
    return child;
  }
  TRY(const pid_t pid, spawning_thread().launch(plan));
  auto ended = watch_end(pid);
  if (!ended) {
    ::kill(pid, SIGKILL);
    int status = 0;
    TEMP_FAILURE_RETRY(waitpid(pid, &status, 0));
    return fail(ended.error());
  }
  return Launched{.pid = pid, .ended = std::move(*ended)};
}

bool number_held(const Launched& child) {
  if (!child.keeper || !child.keeper->gone()) return true;
  pollfd end{child.ended.get(), POLLIN, 0};
  return TEMP_FAILURE_RETRY(poll(&end, 1, 0)) == 0;
}

pid_t keeper_pid(const Launched& child) { return child.keeper ? child.keeper->pid() : getpid(); }

Result<std::optional<int>> reap(const Launched& child) {
  if (child.keeper) return child.keeper->reap(child.pid, child.ended);
  int status = 0;
  // A host that ignores SIGCHLD has its children reaped by the kernel, status and all.
  if (TEMP_FAILURE_RETRY(waitpid(child.pid, &status, 0)) < 0) return std::nullopt;
  return status;
}

}  // namespace zelvane::inline base
