#include "session/registry.h"

#include <map>
#include <mutex>

namespace zelvane::session {
namespace {

struct SessionManager {
  std::mutex mutex;
  std::map<std::string, SessionPtr, std::less<>> sessions;  // Guarded by mutex.
};

SessionManager& manager() {
  static auto& instance = *new SessionManager;
  return instance;
}

SessionPtr take_session(std::string_view session_id) {
  auto& [mutex, sessions] = manager();
  const std::lock_guard lock(mutex);
  const auto found = sessions.find(session_id);
  return found == sessions.end() ? nullptr : std::move(sessions.extract(found).mapped());
}

}  // namespace

SessionPtr find_session_state(std::string_view session_id) {
  auto& [mutex, sessions] = manager();
  const std::lock_guard lock(mutex);
  const auto found = sessions.find(session_id);
  return found == sessions.end() ? nullptr : found->second;
}

Result<SessionPtr> require_session(std::string_view session_id) {
  if (auto session = find_session_state(session_id)) return session;
  return session_not_found();
}

std::vector<std::string> list_session_states() {
  auto& [mutex, sessions] = manager();
  const std::lock_guard lock(mutex);
  std::vector<std::string> ids;
  ids.reserve(sessions.size());
  for (const auto& [id, session] : sessions) ids.push_back(id);
  return ids;
}

SessionPtr register_session(const SessionPtr& session) {
  auto& [mutex, sessions] = manager();
  const std::lock_guard lock(mutex);
  return sessions.try_emplace(session->id(), session).first->second;
}

void remove_session_state(std::string_view session_id) {
  if (const SessionPtr session = take_session(session_id)) session->forget();
}

}  // namespace zelvane::session
