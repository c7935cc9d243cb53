/*
 * Grants the lock by position in a list: join() appends a node, the node at the front holds the
 * lock, and the end of a Place removes its node.
 */
#include "session/first_come_lock.h"

#include <utility>

namespace zelvane::session {

FirstComeLock::Place FirstComeLock::join() {
  const std::lock_guard guard(mutex_);
  return {*this, line_.emplace(line_.end())};
}

FirstComeLock::Place::Place(Place&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)), position_(other.position_) {}

FirstComeLock::Place::~Place() {
  if (!lock_) return;
  const std::lock_guard guard(lock_->mutex_);
  Line& line = lock_->line_;
  // Asked before the erase, which invalidates position_.
  const bool held = position_ == line.begin();
  line.erase(position_);
  // A waiter that leaves from further back changes nobody's turn, so it wakes no one.
  if (held && !line.empty()) line.front().notify_one();
}

Result<void> FirstComeLock::Place::wait(const Context& context) {
  std::unique_lock guard(lock_->mutex_);
  return context.wait(*position_, guard, [this] { return position_ == lock_->line_.begin(); });
}

}  // namespace zelvane::session
