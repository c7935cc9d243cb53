#include "session/session.h"

#include <utility>

#include "base/clock.h"
#include "base/secrets.h"
#include "base/text.h"
#include "base/utf8.h"

namespace zelvane::session {

namespace {

// Each text of an event that may hold a peer's or the configuration's words passes the one scrub
// here, where it leaves the engine: an error, with what the provider quoted back, and the
// summaries of a tool's input, response and output. The model's streamed answer and the arguments
// put to the user for approval (and a call's name, key path and arguments, which stand for them)
// stay as they are: a scrub would garble them, and the user must see what they decide on.
void scrub_leaving(EventDetails& details) {
  if (auto* error = std::get_if<ErrorDetails>(&details)) {
    error->error_message = scrub_secrets(error->error_message);
  } else if (auto* tool = std::get_if<ToolDetails>(&details)) {
    for (auto* summary : {&tool->input_summary, &tool->response_summary, &tool->output_summary}) {
      if (*summary) **summary = scrub_secrets(**summary);
    }
  }
}

}  // namespace

Failure session_not_found() { return fail("Session not found"); }

Result<void> check_session_id(std::string_view session_id) {
  if (is_blank(session_id)) return fail("Invalid session id: it is blank");
  if (session_id.size() > MAX_SESSION_ID_BYTES) {
    return fail("Invalid session id: it is longer than {} bytes", MAX_SESSION_ID_BYTES);
  }
  if (session_id == "." || session_id == "..") {
    return fail("Invalid session id: it may not be \".\" or \"..\"");
  }
  const auto is_forbidden = [](char32_t c) {
    return c == '/' || c < 0x20 || (c >= 0x7F && c < 0xA0);
  };
  for (std::size_t offset = 0; offset < session_id.size();) {
    if (is_forbidden(next_char(session_id, offset))) {
      return fail("Invalid session id: it may not hold \"/\" or a control character");
    }
  }
  return {};
}

void RunningServers::shut_down() const {
  for (const auto& client : clients) client->shut_down();
}

bool SkillSelection::is_enabled(const skills::Skill& skill) const {
  return !is_one_of(skill.manifest.name, disabled);
}

Session::Session(std::unique_ptr<agent::Agent> agent, SessionState state, agent::RuleRegistry rules,
                 std::shared_ptr<const config::BuiltinConfig> builtin, store::WriterStart start)
    : id_(agent->session_id()),
      created_at_(unix_time_ms() / 1000),
      rules_(std::move(rules)),
      builtin_(std::move(builtin)),
      tool_scope_(id_),
      agent_(std::move(agent)),
      writer_(id_, std::move(start)),
      state_(std::move(state)) {}

void Session::set_subscriber(Subscriber subscriber) {
  const std::lock_guard lock(mutex_);
  // The old one leaves with the parameter, after the mutex is free again.
  std::swap(subscriber_, subscriber);
  event_seq_ = 0;
  // Without this, a front end that subscribes again would never learn what the turn waits for.
  if (subscriber_ && last_request_ &&
      confirmations_.is_pending(last_request_->confirm.request_id)) {
    subscriber_(
        {unix_time_ms(), CoreEventType::ConfirmationRequested, ++event_seq_, *last_request_});
  }
}

void Session::emit(CoreEventType type, EventDetails details) {
  scrub_leaving(details);
  const std::lock_guard lock(mutex_);
  if (const auto* request = std::get_if<ConfirmationDetails>(&details)) last_request_ = *request;
  if (subscriber_) subscriber_({unix_time_ms(), type, ++event_seq_, std::move(details)});
}

std::stop_token Session::cancel_signal() {
  const std::lock_guard lock(mutex_);
  return cancel_.get_token();
}

void Session::cancel() {
  std::unique_lock lock(mutex_);
  const std::stop_source handed_out = std::exchange(cancel_, {});
  lock.unlock();
  handed_out.request_stop();
}

void Session::forget() {
  writer_.retire();
  // Stopped before the subscriber goes: a turn that finds its session live has had every event
  // delivered, and one that finds it forgotten ends as cancelled.
  forgotten_.request_stop();
  tool_scope_.end();
  // The front end may hold this object for long after, and the agent's tools hold the servers.
  RunningServers servers;
  {
    const std::lock_guard lock(mutex_);
    servers = std::exchange(state_.servers, {});
  }
  servers.shut_down();
  set_subscriber({});
}

Context Session::until_forgotten(const Context& context) const {
  return context.with_stop(forgotten_.get_token());
}

Result<void> Session::check_live() const {
  if (forgotten_.stop_requested()) return session_not_found();
  return {};
}

Result<void> Session::persist_snapshot(chat::HistoryView history, const Context& context) {
  const std::lock_guard order(write_order_);
  return writer_.persist_session_snapshot(stored_settings(), history, context);
}

Result<void> Session::persist_metadata(const Context& context) {
  const std::lock_guard order(write_order_);
  TRY(writer_.persist_session_metadata(stored_settings(), context));
  return {};
}

Result<std::optional<std::string>> Session::archive(chat::HistoryView history,
                                                    chat::HistoryView compacted,
                                                    store::CompactionTokens tokens,
                                                    const Context& context) {
  const std::lock_guard order(write_order_);
  const store::SessionSettings settings = stored_settings();
  // What the store archives is the revision it holds, which may lag behind the live history.
  if (const auto saved = writer_.persist_session_snapshot(settings, history, context); !saved) {
    return fail(saved.error().retold(
        fmt::format("Failed to persist compacted session snapshot: {}", saved.error().describe())));
  }
  return writer_.backup_and_compact_snapshot(settings, compacted, tokens, context);
}

store::SessionSettings Session::stored_settings() {
  const std::lock_guard lock(mutex_);
  return {.agent_mode = std::string(name_of(state_.agent_mode)),
          .approval_mode = std::string(name_of(state_.approval_mode)),
          .selected_rule_id = state_.selected_rule_id,
          .title = state_.title,
          .provider_id = state_.model_info.provider_id,
          .model_id = state_.model_info.model_id,
          .model_name = state_.model_info.model_name,
          .active_skills = state_.skills.active};
}

Result<void> AgentLease::wait_while_live(const Context& context) {
  TRY(wait(context));
  return session_->check_live();
}

}  // namespace zelvane::session
