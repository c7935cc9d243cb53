#include "base/live_children.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/files.h"

namespace zelvane::inline base {
namespace {

using std::chrono::milliseconds;

// Long enough for a child to finish on the end of its input or on SIGTERM, short enough that
// nobody waits for the host to exit.
constexpr milliseconds INPUT_GRACE(100);
constexpr milliseconds TERMINATION_GRACE(400);

struct LiveChild {
  pid_t pid = -1;
  Descriptor exited;
  int input = -1;
  // Which pipe `input` was: by exit, its owner may have closed it and the number gone elsewhere.
  dev_t input_device = 0;
  ino_t input_inode = 0;
  bool has_ended = false;
};

void end_live_children();

class LiveChildren {
 public:
  void note(pid_t pid, int exited, int input) {
    LiveChild child{.pid = pid, .exited = Descriptor(fcntl(exited, F_DUPFD_CLOEXEC, 0))};
    struct stat pipe {};
    if (input >= 0 && fstat(input, &pipe) == 0) {
      child.input = input;
      child.input_device = pipe.st_dev;
      child.input_inode = pipe.st_ino;
    }
    const std::lock_guard lock(mutex_);
    if (!hooked_) hooked_ = std::atexit(end_live_children) == 0;
    children_.push_back(std::move(child));
  }

  void forget(pid_t pid) {
    const std::lock_guard lock(mutex_);
    std::erase_if(children_, [pid](const LiveChild& child) { return child.pid == pid; });
  }

  // Holds the lock throughout, so that no child is reaped, and its number taken, while it is
  // being signalled. A child that ends when its input closes is left to finish as it would have
  // anyway: a shell, for one, then cleans up after the command it was running.
  void end_all() {
    const std::lock_guard lock(mutex_);
    close_inputs();
    wait_for_ends(INPUT_GRACE);
    std::erase_if(children_, [](const LiveChild& child) { return child.has_ended; });
    signal_groups(SIGTERM);
    wait_for_ends(TERMINATION_GRACE);
    // Also the groups whose leader has ended meanwhile, as what it started may still run.
    signal_groups(SIGKILL);
    children_.clear();
  }

 private:
  // Puts /dev/null in place of each input, so that no thread that still writes there can hit a
  // descriptor that is reused meanwhile.
  void close_inputs() {
    const auto nothing = open_file("/dev/null", O_RDWR);
    if (!nothing) return;
    for (const LiveChild& child : children_) {
      struct stat now {};
      if (child.input < 0 || fstat(child.input, &now) != 0) continue;
      if (now.st_dev == child.input_device && now.st_ino == child.input_inode) {
        dup3(nothing->get(), child.input, O_CLOEXEC);
      }
    }
  }

  void wait_for_ends(milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
      std::vector<pollfd> waits;
      std::vector<LiveChild*> waiting;
      for (LiveChild& child : children_) {
        if (child.has_ended || !child.exited) continue;
        waits.push_back({child.exited.get(), POLLIN, 0});
        waiting.push_back(&child);
      }
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (waits.empty() || left.count() <= 0) return;
      if (poll(waits.data(), waits.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
        return;
      }
      for (std::size_t index = 0; index < waits.size(); ++index) {
        if (waits[index].revents != 0) waiting[index]->has_ended = true;
      }
    }
  }

  void signal_groups(int signal) {
    for (const LiveChild& child : children_) ::kill(-child.pid, signal);
  }

  std::mutex mutex_;
  bool hooked_ = false;              // Guarded by mutex_.
  std::vector<LiveChild> children_;  // Guarded by mutex_.
};

// Never destroyed: children may be started and reaped while the process exits.
LiveChildren& live_children() {
  static auto& children = *new LiveChildren;
  return children;
}

void end_live_children() { live_children().end_all(); }

}  // namespace

void note_child(pid_t pid, int exited, int input) { live_children().note(pid, exited, input); }

void forget_child(pid_t pid) { live_children().forget(pid); }

}  // namespace zelvane::inline base
