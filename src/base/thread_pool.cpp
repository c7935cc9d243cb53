/*
 * Runs each task on an idle thread if there is one, else on a new detached thread. After a task
 * the thread lists itself as idle and waits; a caller puts the next task into its slot and wakes
 * it, and a wait that ends without one ends the thread.
 */
#include "base/thread_pool.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"

namespace zelvane::inline base {
namespace {

using Task = UniqueFunction<void()>;

constexpr std::chrono::seconds IDLE_LIFETIME(10);

void run_guarded(Task task) {
  try {
    task();
  } catch (const std::exception& exception) {
    log::error("A background task failed: {}", exception.what());
  }
}

class ThreadPool {
 public:
  Result<void> run(Task task) {
    // The task is moved from only when an idle thread takes it, so it is still whole for a new
    // thread below.
    if (hand_to_idle_thread(task)) return {};
    try {
      std::thread(&ThreadPool::work, this, std::move(task)).detach();
      return {};
    } catch (const std::system_error& refusal) {
      return fail("Failed to start a thread: {}", refusal.what());
    }
  }

 private:
  struct IdleThread {
    std::condition_variable woken;
    Task task;  // Guarded by mutex_.
  };

  // The thread that went idle last is taken first: its caches are warm, and the surplus of a
  // burst gets to expire.
  bool hand_to_idle_thread(Task& task) {
    const std::lock_guard lock(mutex_);
    if (idle_.empty()) return false;
    idle_.back()->task = std::move(task);
    idle_.back()->woken.notify_one();
    // Unlisted under the same lock, so no second caller can overwrite the task before the thread
    // wakes.
    idle_.pop_back();
    return true;
  }

  Task wait_for_task() {
    IdleThread self;
    std::unique_lock lock(mutex_);
    idle_.push_back(&self);
    if (!self.woken.wait_for(lock, IDLE_LIFETIME, [&] { return static_cast<bool>(self.task); })) {
      // `self` lives on this stack, so its pointer must leave the list before the return.
      std::erase(idle_, &self);
    }
    return std::move(self.task);
  }

  void work(Task task) {
    for (; task; task = wait_for_task()) run_guarded(std::move(task));
  }

  std::mutex mutex_;
  std::vector<IdleThread*> idle_;  // Guarded by mutex_.
};

}  // namespace

Result<void> run_in_background(Task task) {
  // Never destroyed, as detached threads may still use its mutex while the process exits.
  static auto& pool = *new ThreadPool;
  return pool.run(std::move(task));
}

}  // namespace zelvane::inline base
