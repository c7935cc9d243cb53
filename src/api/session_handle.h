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
class Session;
}  // namespace zelvane::session

namespace zelvane::api {

// What a `Session` object holds. Its methods work on `session` alone, and fail with "Session not
// found" once that is forgotten, so that they never reach a session opened later under `id`.
struct SessionHandle {
  std::string id;
  std::shared_ptr<session::Session> session;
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

// The object's own session, as long as it is live.
Result<std::shared_ptr<session::Session>> live_session(const SessionHandle& handle);

// Blocks, so it is for a thread of the pool.
Result<SessionHandle> open_session(const std::string& session_id, const Context& context);

std::vector<std::string> get_sessions();
Result<std::vector<CoreSavedSession>> get_saved_sessions(const Context& context);

Result<void> subscribe(const SessionHandle& handle, session::Subscriber subscriber);
Result<void> unsubscribe(const SessionHandle& handle);

}  // namespace zelvane::api
