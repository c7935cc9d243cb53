#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"

namespace zelvane::session {

// Where a tool call waits for the user's decision. A session has one, which every object of the
// session answers through, so that a front end that opened the session again can still answer.
// Thread-safe; one call waits at a time.
class ConfirmationSlot {
 public:
  enum class Delivery {
    Delivered,
    NothingPending,
    WrongRequest,  // The pending request was dropped.
    Abandoned,     // The call that asked no longer waits.
  };

  struct Receipt {
    Delivery delivery;
    std::string pending_request_id;
  };

  // Starts a request and gives its id. From now on it can be answered, even before `wait`. Fails
  // once `context` has ended, so no request outlives a cancel that is followed by `drop`.
  Result<std::string> open(const Context& context);
  // The decision, or nothing when the request was dropped. Fails when `context` ends.
  Result<std::optional<std::string>> wait(const Context& context);

  // Both leave the slot empty.
  Receipt answer(std::string_view request_id, std::string decision);
  void drop();

  // Whether this request waits for its answer.
  bool is_pending(std::string_view request_id);

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<std::string> request_id_;  // Guarded by mutex_.
  std::optional<std::string> decision_;    // Guarded by mutex_.
  bool abandoned_ = false;                 // Guarded by mutex_.
};

}  // namespace zelvane::session
