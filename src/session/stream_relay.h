#pragma once

#include "agent/run_records.h"
#include "session/held_text.h"
#include "session/session.h"

namespace zelvane::session {

// Turns what the agent loop reports into the session's events. Text that is still held when the
// relay ends is never sent. Not thread-safe: one belongs to one turn.
class StreamRelay {
 public:
  explicit StreamRelay(Session& session);

  void on_stream_event(const agent::AgentStreamEvent& event);

 private:
  void relay(const agent::event::Text& event);
  void relay(const agent::event::StageChanged& event);
  void relay(const agent::event::StageEnded& event);
  void relay(const agent::event::TokenStats& event);
  void relay(const agent::event::Finished& event);

  Session& session_;
  HeldText held_;
};

void emit_token_stats(Session& session, const agent::event::TokenStats& stats);

// Tells the subscriber that the response is over.
void end_response(Session& session, std::optional<bool> success = std::nullopt);

}  // namespace zelvane::session
