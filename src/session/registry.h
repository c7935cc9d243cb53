#pragma once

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

// Gives the live session of that id: `session`, unless another open got there first.
SessionPtr register_session(const SessionPtr& session);

// Forgets the live session of this id, if there is one, so that the next open reads the store.
// Never waits for a turn or for the store.
void remove_session_state(std::string_view session_id);

}  // namespace zelvane::session
