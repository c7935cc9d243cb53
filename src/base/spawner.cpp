#include "base/spawner.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/files.h"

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

[[noreturn]] CHILD_SIDE void become_child(const LaunchPlan& plan, pid_t host, int report,
                                          long open_max) {
  // The thread that forked blocks every signal, so none can arrive before the host's handlers
  // are gone.
  const KernelSigaction by_default;
  for (int signal = 1; signal <= LAST_SIGNAL; ++signal) {
    syscall(SYS_rt_sigaction, signal, &by_default, nullptr, KERNEL_SIGSET_BYTES);
  }
  if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) report_failure(report);
  // The host ended before the signal was set, so it would never come.
  if (syscall(SYS_getppid) != host) syscall(SYS_exit_group, 127);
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
Result<pid_t> start_child(const LaunchPlan& plan) {
  static const long open_max = sysconf(_SC_OPEN_MAX);
  std::array<int, 2> report{};
  if (pipe2(report.data(), O_CLOEXEC) != 0) return fail_with_errno();
  const Descriptor reading(report[0]);
  const pid_t host = getpid();
  // The host's memory is not copied, which a fork of a large host would take milliseconds for.
  const pid_t pid = vfork();
  if (pid == 0) become_child(plan, host, report[1], open_max);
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
  Result<pid_t> launch(const LaunchPlan& plan) {
    std::packaged_task<Result<pid_t>()> task([&plan] { return start_child(plan); });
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

}  // namespace

Result<pid_t> launch(const LaunchPlan& plan) {
  // Never destroyed: the thread runs until the process ends.
  static auto& thread = *new SpawningThread;
  return thread.launch(plan);
}

}  // namespace zelvane::inline base
