#pragma once

// What one live session's tools keep from one call to the next. The session owns it, hands it to
// each call beside the access it grants, and ends it when the session ends.
namespace zelvane::tools {

class SessionScope {
 public:
  SessionScope() = default;
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;
};

}  // namespace zelvane::tools
