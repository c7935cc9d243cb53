/*
 * Opens sessions, lists live and saved ones, and sets or removes a handle's subscriber. Functions
 * that act on a handle go through live_session first, so a session that is no longer live gives an
 * error instead of being changed.
 */
#include "api/session_handle.h"

#include "session/open.h"
#include "session/registry.h"

namespace zelvane::api {

Result<std::shared_ptr<session::Session>> live_session(const SessionHandle& handle) {
  TRY(handle.session->check_live());
  return handle.session;
}

Result<SessionHandle> open_session(const std::string& session_id, const Context& context) {
  TRY(auto live, session::open_session(session_id, context));
  return SessionHandle{session_id, std::move(live)};
}

std::vector<std::string> get_sessions() { return session::list_session_states(); }

Result<std::vector<CoreSavedSession>> get_saved_sessions(const Context& context) {
  // Takes the first fifteen in the order the store returns them; there is no sorting here.
  constexpr std::size_t MOST_LISTED = 15;
  TRY(auto stored, store::list_sessions_from_db(context).prefixed("Failed to list saved sessions"));
  std::vector<CoreSavedSession> listed;
  for (store::SessionMeta& meta : stored) {
    if (listed.size() == MOST_LISTED) break;
    listed.push_back({std::move(meta.session_id), meta.created_at_ms, meta.updated_at_ms,
                      static_cast<std::uint32_t>(meta.message_count), std::move(meta.title)});
  }
  return listed;
}

Result<void> subscribe(const SessionHandle& handle, session::Subscriber subscriber) {
  TRY(const auto live, live_session(handle));
  live->set_subscriber(std::move(subscriber));
  return {};
}

Result<void> unsubscribe(const SessionHandle& handle) {
  TRY(const auto live, live_session(handle));
  // An empty subscriber takes the place of the old one, so unsubscribing when nobody is subscribed
  // is no error.
  live->set_subscriber({});
  return {};
}

}  // namespace zelvane::api
