#pragma once

#include <string>

#include "session/session.h"

namespace zelvane::session {

// The live session of this id; else a new one, built from what the store holds of it (or from
// nothing) and registered. Writes no snapshot. Thread-safe.
Result<SessionPtr> open_session(const std::string& session_id, const Context& context);

}  // namespace zelvane::session
