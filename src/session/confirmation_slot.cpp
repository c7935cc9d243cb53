/*
 * Hands one decision from the answering side to the waiting call, under one mutex. An empty
 * `request_id_` ends the wait, and `decision_` then tells an answer from a drop.
 */
#include "session/confirmation_slot.h"

#include <utility>

#include "base/function.h"
#include "base/random.h"

namespace zelvane::session {

Result<std::string> ConfirmationSlot::open(const Context& context) {
  std::string request_id = timestamped_id("req", 10);
  const std::lock_guard lock(mutex_);
  // Checked under the lock that `drop` takes: a drop that follows a cancel either came first, and
  // this fails, or comes later and clears the new id.
  TRY(context.check());
  request_id_ = request_id;
  decision_.reset();
  abandoned_ = false;
  return request_id;
}

Result<std::optional<std::string>> ConfirmationSlot::wait(const Context& context) {
  std::unique_lock lock(mutex_);
  // Declared after `lock`, so it runs while the mutex is still held, on failure too.
  const ScopeExit leave([this] { abandoned_ = true; });
  // An answer given before this call has already emptied the id, so the wait ends at once.
  TRY(context.wait(changed_, lock, [this] { return !request_id_; }));
  // A cancel wins over a decision that came with it.
  TRY(context.check());
  return std::exchange(decision_, std::nullopt);
}

ConfirmationSlot::Receipt ConfirmationSlot::answer(std::string_view request_id,
                                                   std::string decision) {
  const std::lock_guard lock(mutex_);
  // Taken out whichever id was given: a wrong one stores no decision, and the waiting call wakes
  // with nothing.
  auto pending = std::exchange(request_id_, std::nullopt);
  if (!pending) return {Delivery::NothingPending};
  changed_.notify_all();
  if (*pending != request_id) return {Delivery::WrongRequest, std::move(*pending)};
  if (abandoned_) return {Delivery::Abandoned, std::move(*pending)};
  decision_ = std::move(decision);
  return {Delivery::Delivered, std::move(*pending)};
}

bool ConfirmationSlot::is_pending(std::string_view request_id) {
  const std::lock_guard lock(mutex_);
  return request_id_ == request_id && !abandoned_;
}

void ConfirmationSlot::drop() {
  const std::lock_guard lock(mutex_);
  request_id_.reset();
  changed_.notify_all();
}

}  // namespace zelvane::session
