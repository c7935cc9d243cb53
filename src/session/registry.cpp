#include "session/registry.h"

#include <mutex>

namespace zelvane::session {
namespace {

struct SessionManager {
  std::mutex mutex;
  std::map<std::string, SessionPtr, std::less<>> sessions;  // Guarded by mutex.
  PendingOpen::Table opens;                                 // Guarded by mutex.
};

SessionManager& manager() {
  static auto& instance = *new SessionManager;
  return instance;
}

SessionPtr take_session(std::string_view session_id) {
  auto& [mutex, sessions, opens] = manager();
  const std::lock_guard lock(mutex);
  for (auto [open, end] = opens.equal_range(session_id); open != end; ++open) open->second = true;
  const auto found = sessions.find(session_id);
  return found == sessions.end() ? nullptr : std::move(sessions.extract(found).mapped());
}

}  // namespace

SessionPtr find_session_state(std::string_view session_id) {
  auto& [mutex, sessions, opens] = manager();
  const std::lock_guard lock(mutex);
  const auto found = sessions.find(session_id);
  return found == sessions.end() ? nullptr : found->second;
}

Result<SessionPtr> require_session(std::string_view session_id) {
  if (auto session = find_session_state(session_id)) return session;
  return session_not_found();
}

std::vector<std::string> list_session_states() {
  auto& [mutex, sessions, opens] = manager();
  const std::lock_guard lock(mutex);
  std::vector<std::string> ids;
  ids.reserve(sessions.size());
  for (const auto& [id, session] : sessions) ids.push_back(id);
  return ids;
}

PendingOpen::PendingOpen(std::string session_id) {
  const std::lock_guard lock(manager().mutex);
  entry_ = manager().opens.emplace(std::move(session_id), false);
}

PendingOpen::~PendingOpen() {
  const std::lock_guard lock(manager().mutex);
  manager().opens.erase(entry_);
}

SessionPtr PendingOpen::register_session(const SessionPtr& session) const {
  auto& [mutex, sessions, opens] = manager();
  const std::lock_guard lock(mutex);
  const bool outdated = entry_->second;
  if (outdated) return nullptr;
  return sessions.try_emplace(session->id(), session).first->second;
}

void remove_session_state(std::string_view session_id) {
  if (const SessionPtr session = take_session(session_id)) session->forget();
}

}  // namespace zelvane::session
