#include "base/spawner.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/log.h"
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

// Runs on the spawning thread. Once vfork returns, the child has either run its program or
// written why it could not; a successful exec closes the report without a word.
Result<pid_t> start_child(const LaunchPlan& plan, bool dies_with_host) {
  static const long open_max = sysconf(_SC_OPEN_MAX);
  std::array<int, 2> report{};
  if (pipe2(report.data(), O_CLOEXEC) != 0) return fail_with_errno();
  const Descriptor reading(report[0]);
  const pid_t host = getpid();
  // The host's memory is not copied, which a fork of a large host would take milliseconds for.
  const pid_t pid = vfork();
  if (pid == 0) become_child(plan, dies_with_host, host, report[1], open_max);
  const int vfork_error = errno;
  close(report[1]);
  if (pid < 0) return fail(Error::from_errno(vfork_error));

  int code = 0;
  if (TEMP_FAILURE_RETRY(read(reading.get(), &code, sizeof code)) != sizeof code) return pid;
  int status = 0;
  TEMP_FAILURE_RETRY(waitpid(pid, &status, 0));
  return fail(Error::from_errno(code));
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

}  // namespace

// The host's end of the keeper's socket is its only link to the keeper, so the kernel closes it,
// and the keeper ends what it keeps, however the host ends. Requests and replies go one at a time.
class Keeper {
 public:
  // Starts the keeper, which says first whether it can adopt orphans.
  static Result<std::shared_ptr<Keeper>> start() {
    TRY(const fs::path program, find_program());
    std::array<int, 2> ends{};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
      return fail_with_errno();
    }
    Descriptor ours(ends[0]);
    TRY(const Descriptor theirs, above_streams(Descriptor(ends[1])));
    TRY(Descriptor nothing, open_file("/dev/null", O_RDWR));
    TRY(const Descriptor null_stream, above_streams(std::move(nothing)));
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
    const auto hello = keeper->read_reply();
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

  bool broken() const {
    const std::lock_guard lock(mutex_);
    return broken_;
  }

  Result<pid_t> launch(const LaunchPlan& plan) {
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
    TRY(const keeping::Reply reply, ask(header, descriptors, body));
    if (reply.error != 0) return fail(Error::from_errno(reply.error));
    return reply.pid;
  }

  std::optional<int> reap(pid_t pid) {
    const std::lock_guard lock(mutex_);
    const auto reply = ask({.kind = keeping::Request::Reap, .pid = pid}, {}, {});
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
    if (!descriptor) return fail_with_errno();
    if (descriptor.get() > STDERR_FILENO) return descriptor;
    Descriptor moved(fcntl(descriptor.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved) return fail_with_errno();
    return moved;
  }

  Result<keeping::Reply> ask(const keeping::RequestHeader& header,
                             const std::vector<int>& descriptors, std::string_view body) {
    if (broken_) return fail("the keeper of child processes has ended");
    auto reply = exchange(header, descriptors, body);
    if (!reply) broken_ = true;
    return reply;
  }

  Result<keeping::Reply> exchange(const keeping::RequestHeader& header,
                                  const std::vector<int>& descriptors, std::string_view body) {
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
    if (TEMP_FAILURE_RETRY(sendmsg(socket_.get(), &message, MSG_NOSIGNAL)) !=
        static_cast<ssize_t>(sizeof header)) {
      return fail_with_errno();
    }
    while (!body.empty()) {
      const ssize_t sent =
          TEMP_FAILURE_RETRY(send(socket_.get(), body.data(), body.size(), MSG_NOSIGNAL));
      if (sent <= 0) return fail_with_errno();
      body.remove_prefix(static_cast<std::size_t>(sent));
    }
    return read_reply();
  }

  Result<keeping::Reply> read_reply() {
    keeping::Reply reply;
    auto* bytes = reinterpret_cast<char*>(&reply);
    for (std::size_t got = 0; got < sizeof reply;) {
      const ssize_t read =
          TEMP_FAILURE_RETRY(recv(socket_.get(), bytes + got, sizeof reply - got, 0));
      if (read <= 0) return fail(Error::from_errno(read < 0 ? errno : EPIPE));
      got += static_cast<std::size_t>(read);
    }
    return reply;
  }

  mutable std::mutex mutex_;
  Descriptor socket_;
  pid_t pid_;
  bool broken_ = false;  // Guarded by mutex_.
};

namespace {

// The keeper that new children get: started at the first launch, and again after one has ended.
// None once one could not be started, which is said once.
class Keepers {
 public:
  std::shared_ptr<Keeper> current() {
    const std::lock_guard lock(mutex_);
    if (unavailable_ || (keeper_ && !keeper_->broken())) return keeper_;
    auto started = Keeper::start();
    if (started) {
      keeper_ = std::move(*started);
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

 private:
  std::mutex mutex_;
  std::shared_ptr<Keeper> keeper_;  // Guarded by mutex_.
  bool unavailable_ = false;        // Guarded by mutex_.
};

}  // namespace

Result<Launched> launch(const LaunchPlan& plan) {
  // Never destroyed: children may be started while the process exits.
  static auto& keepers = *new Keepers;
  if (auto keeper = keepers.current()) {
    TRY(const pid_t pid, keeper->launch(plan));
    return Launched{pid, std::move(keeper)};
  }
  TRY(const pid_t pid, spawning_thread().launch(plan));
  return Launched{pid, nullptr};
}

std::optional<int> reap(const Launched& child) {
  if (child.keeper) return child.keeper->reap(child.pid);
  int status = 0;
  // A host that ignores SIGCHLD has its children reaped by the kernel, status and all.
  if (TEMP_FAILURE_RETRY(waitpid(child.pid, &status, 0)) < 0) return std::nullopt;
  return status;
}

}  // namespace zelvane::inline base
