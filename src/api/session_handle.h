#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fields.h"
#include "session/events.h"

namespace zelvane::session {
class ConfirmationSlot;
class Session;
}  // namespace zelvane::session

namespace zelvane::api {

// What a `Session` object holds. Methods that work on the conversation use `session` itself, and so
// end with it when it is forgotten; the others go to whichever session is live under `id`.
struct SessionHandle {
  std::string id;
  std::shared_ptr<session::Session> session;
  std::shared_ptr<session::ConfirmationSlot> confirmations;  // This object's own.
};

struct CoreSavedSession {
  std::string session_id;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  std::uint32_t message_count = 0;
  std::optional<std::string> title;

  static constexpr auto fields() {
    using Self = CoreSavedSession;
    return std::tuple{field("sessionId", &Self::session_id),
                      field("createdAtMs", &Self::created_at_ms),
                      field("updatedAtMs", &Self::updated_at_ms),
                      field("messageCount", &Self::message_count), field("title", &Self::title)};
  }
};

// Blocks, so it is for a thread of the pool.
Result<SessionHandle> open_session(const std::string& session_id, const Context& context);

std::vector<std::string> get_sessions();
Result<std::vector<CoreSavedSession>> get_saved_sessions(const Context& context);

Result<void> subscribe(const SessionHandle& handle, session::Subscriber subscriber);
void unsubscribe(const SessionHandle& handle);

}  // namespace zelvane::api
