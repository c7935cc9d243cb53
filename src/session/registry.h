#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "session/session.h"

// The live sessions of the process, by exact id. None ever expires. Thread-safe.
namespace zelvane::session {

// Null when no session of this id is live.
SessionPtr find_session_state(std::string_view session_id);
// Fails with "Session not found" instead.
Result<SessionPtr> require_session(std::string_view session_id);
std::vector<std::string> list_session_states();

// An open that is under way. Make it before reading the store, so that it learns of a
// `remove_session_state` that outdates what was read.
class PendingOpen {
 public:
  using Table = std::multimap<std::string, bool, std::less<>>;  // By id: whether it is outdated.

  explicit PendingOpen(std::string session_id);
  PendingOpen(const PendingOpen&) = delete;
  PendingOpen& operator=(const PendingOpen&) = delete;
  ~PendingOpen();

  // Gives the live session of the id: `session`, unless another open got there first. Null when
  // this open is outdated and has to start again.
  SessionPtr register_session(const SessionPtr& session) const;

 private:
  Table::iterator entry_;
};

// Forgets the live session of this id, if there is one, so that the next open reads the store.
// Never waits for a turn or for the store.
void remove_session_state(std::string_view session_id);

}  // namespace zelvane::session
