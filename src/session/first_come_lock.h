#pragma once

#include <condition_variable>
#include <list>
#include <mutex>

#include "base/context.h"

namespace zelvane::session {

// A lock that is granted in the order it was asked for. Asking and waiting are separate, so the
// JavaScript thread can fix the order of calls without ever blocking. Thread-safe.
class FirstComeLock {
  // Each waiter has its own condition, so that a release wakes one thread however many wait.
  using Line = std::list<std::condition_variable_any>;

 public:
  // A place in line, given up at its end whether or not it ever reached the front. It may move to
  // another thread, but must not outlive the lock.
  class Place {
   public:
    Place(Place&& other) noexcept;
    Place& operator=(Place&&) = delete;
    ~Place();

    // Waits for everyone ahead to leave. From then on this place holds the lock.
    Result<void> wait(const Context& context);

   private:
    friend class FirstComeLock;
    Place(FirstComeLock& lock, Line::iterator position) : lock_(&lock), position_(position) {}

    FirstComeLock* lock_;  // Null once moved from.
    Line::iterator position_;
  };

  Place join();

 private:
  std::mutex mutex_;
  Line line_;  // Guarded by mutex_. Its front holds the lock.
};

}  // namespace zelvane::session
