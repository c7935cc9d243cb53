#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/rules.h"
#include "base/first_come_lock.h"
#include "config/builtin_config.h"
#include "mcp/servers.h"
#include "session/confirmation_slot.h"
#include "session/events.h"
#include "session/modes.h"
#include "skills/registry.h"
#include "store/session_store.h"

namespace zelvane::session {

// The agent's model, for those who cannot wait for the agent.
struct CachedModelInfo {
  std::string base_url;
  std::string provider_id;
  std::string model_id;  // May be empty.
  std::string model_name;
};

struct SkillSelection {
  std::shared_ptr<const skills::SkillRegistry> registry;
  std::vector<std::string> disabled;  // Shared with other workspaces, so it may name anything.
  std::vector<std::string> active;    // Loaded for good: their instructions join the prompt.

  bool is_enabled(const skills::Skill& skill) const;
};

// The part of a session that may be read and changed while a turn runs.
// The MCP servers that a session runs, and the entries they were started from: a rebuild keeps
// them running while their entries stay as they were, as a restart would lose their state.
struct RunningServers {
  std::vector<mcp::PlannedServer> plan;
  std::vector<std::shared_ptr<mcp::McpClient>> clients;  // In the order of `plan`.
  // The servers of `plan` whose last start failed: a rebuild does not wait for them again while
  // their entries stay as they are, and a reload tries again.
  std::vector<mcp::PlannedServer> failed;

  // Ends each server for good, without waiting for a call that runs.
  void shut_down() const;
};

struct SessionState {
  AgentMode agent_mode = AgentMode::Plan;
  ApprovalMode approval_mode = ApprovalMode::Agent;
  std::string selected_rule_id;
  SkillSelection skills;
  std::optional<std::string> title;
  CachedModelInfo model_info;
  // Whether the user allowed a call for the rest of the session, by tool name and key.
  std::map<std::pair<std::string, std::string>, bool> confirm_decisions;
  // The age of the configuration files that the tools were built from; see rebuild.h.
  std::int64_t config_mtime = 0;
  RunningServers servers;

  // These two are for the diagnostic log alone.
  agent::ResponseStage response_stage = agent::ResponseStage::Thinking;
  std::optional<tools::ToolOperation> tool_operation;
};

// What keeps automatic compaction from running again and again.
struct CompactionState {
  std::uint64_t turn = 0;  // How many turns were started.
  std::optional<std::uint64_t> last_compaction_turn;
  std::uint32_t compaction_retry_count = 0;  // Summaries that saved too little, since one did not.
  // The history that the last compaction the store recorded left. A turn that it rescued rolls
  // back to it, for the store's revision has moved on and the user was told what was saved.
  std::optional<chat::History> recorded;
};

// One live conversation. Thread-safe; its agent is reached only through an AgentLease.
class Session {
 public:
  // Holds the session's mutex, so keep it briefly and call nothing on the session meanwhile.
  class LockedState {
   public:
    LockedState(std::mutex& mutex, SessionState& state) : lock_(mutex), state_(state) {}
    SessionState* operator->() const { return &state_; }

   private:
    std::lock_guard<std::mutex> lock_;
    SessionState& state_;
  };

  Session(std::unique_ptr<agent::Agent> agent, SessionState state, agent::RuleRegistry rules,
          std::shared_ptr<const config::BuiltinConfig> builtin, store::WriterStart start);

  const std::string& id() const { return id_; }
  // Unix seconds.
  std::uint64_t created_at() const { return created_at_; }
  const agent::RuleRegistry& rules() const { return rules_; }
  const config::BuiltinConfig& builtin() const { return *builtin_; }
  LockedState state() { return {mutex_, state_}; }
  // What the session's tools keep between calls.
  tools::SessionScope& tool_scope() { return tool_scope_; }

  // Replaces the subscriber, and starts numbering at 1 again. An empty one ends the subscription.
  // A new one is told first of the request for confirmation that still waits, if one does.
  void set_subscriber(Subscriber subscriber);
  void emit(CoreEventType type, EventDetails details);

  // Where the session's turn waits for the user's decisions.
  ConfirmationSlot& confirmations() { return confirmations_; }
  void emit_text(std::string text) { emit(CoreEventType::Text, std::move(text)); }

  // `cancel` fires every signal that was handed out before it, and none handed out later.
  std::stop_token cancel_signal();
  void cancel();

  // Ends a session whose stored form was cleared, deleted or restored: its work is cancelled, its
  // tools' scope ends, and it never writes to the store again.
  void forget();
  // `context`, also cancelled by `forget`.
  Context until_forgotten(const Context& context) const;
  // Fails with "Session not found" after `forget`.
  Result<void> check_live() const;

  // All three also store the session's settings as they are now.
  Result<void> persist_snapshot(chat::HistoryView history, const Context& context);
  Result<void> persist_metadata(const Context& context);
  // Moves `history` to the archive and stores `compacted` in its place. Gives the backup's path, if
  // a file had to be moved aside.
  Result<std::optional<std::string>> archive(chat::HistoryView history, chat::HistoryView compacted,
                                             store::CompactionTokens tokens,
                                             const Context& context);

 private:
  friend class AgentLease;

  store::SessionSettings stored_settings();

  const std::string id_;
  const std::uint64_t created_at_;
  const agent::RuleRegistry rules_;
  const std::shared_ptr<const config::BuiltinConfig> builtin_;
  std::stop_source forgotten_;
  tools::SessionScope tool_scope_;

  FirstComeLock agent_lock_;
  const std::unique_ptr<agent::Agent> agent_;  // Guarded by agent_lock_.
  CompactionState compaction_;                 // Guarded by agent_lock_.

  // Spans reading the settings and writing them, so that older ones never replace newer ones.
  std::mutex write_order_;
  store::SessionWriter writer_;

  std::mutex mutex_;            // Taken last, after either lock above.
  SessionState state_;          // Guarded by mutex_.
  Subscriber subscriber_;       // Guarded by mutex_.
  std::int64_t event_seq_ = 0;  // Guarded by mutex_.
  // The last request for confirmation that was sent, which may still wait. Guarded by mutex_.
  std::optional<ConfirmationDetails> last_request_;
  ConfirmationSlot confirmations_;  // Its mutex is taken after mutex_, if at all.
  std::stop_source cancel_;         // Guarded by mutex_.
};

using SessionPtr = std::shared_ptr<Session>;

// One call's exclusive use of a session's agent, until the lease ends. Making it takes a place in
// line without blocking: do that on the JavaScript thread, so that calls act in the order they were
// made, then move it to the thread that does the work. A function that takes a lease expects that
// it has been waited for.
class AgentLease {
 public:
  explicit AgentLease(SessionPtr session)
      : session_(std::move(session)), place_(session_->agent_lock_.join()) {}

  Result<void> wait(const Context& context) { return place_.wait(context); }
  // For a call that changes something: fails when the session is forgotten by then.
  Result<void> wait_while_live(const Context& context);

  Session& session() const { return *session_; }
  // Only after the wait.
  agent::Agent& agent() const { return *session_->agent_; }
  CompactionState& compaction() const { return session_->compaction_; }

 private:
  SessionPtr session_;
  FirstComeLock::Place place_;
};

Failure session_not_found();

// The longest id a session may have. Every save of any session reads the ids of all, so one very
// long id would slow them all down.
constexpr std::size_t MAX_SESSION_ID_BYTES = 1024;

// Whether a session may have this id. An id names the session's folder and shows in listings, so it
// may not be blank, "." or "..", nor hold "/" or a control character, nor be longer than
// MAX_SESSION_ID_BYTES; anything else is kept as it is, spaces around it included.
Result<void> check_session_id(std::string_view session_id);

}  // namespace zelvane::session
