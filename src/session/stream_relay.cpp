/*
 * Passes on what an agent run streams as session events, in the order it arrives. Turn binds
 * `on_stream_event` as the run's stream callback; from there text goes into `held_`, which emits
 * it when it sees fit, while stage changes and the finish first flush that text and then emit
 * their own event. `emit_token_stats` and `end_response` need only a session, so a cancelled turn
 * can close its response without a relay.
 */
#include "session/stream_relay.h"

#include "base/log.h"
#include "session/diagnostics.h"

namespace zelvane::session {
namespace {

// The stage's numeric value is the index, so the order of the labels must match the enum's.
std::string stage_label(agent::ResponseStage stage) {
  constexpr std::array LABELS = {"__THINKING__", "__ANSWERING__", "__END__"};
  return LABELS[static_cast<std::size_t>(stage)];
}

}  // namespace

// The callback keeps a reference to the session, which must therefore outlive the relay.
StreamRelay::StreamRelay(Session& session)
    : session_(session),
      held_([&session](std::string text) { session.emit_text(std::move(text)); }) {}

// Overload resolution picks the handler, so a new kind of event needs a `relay` overload.
void StreamRelay::on_stream_event(const agent::AgentStreamEvent& event) {
  std::visit([this](const auto& each) { relay(each); }, event);
}

void StreamRelay::relay(const agent::event::Text& event) { held_.feed(event.text); }

void StreamRelay::relay(const agent::event::StageChanged& event) {
  // Flushed first, or text of the previous stage would arrive after the new stage's start.
  held_.flush();
  session_.state()->response_stage = event.stage;
  log_session_event(session_, "stage_changed", {{"stage", name_of(event.stage)}});
  session_.emit(CoreEventType::StageStart, StageDetails{stage_label(event.stage)});
}

void StreamRelay::relay(const agent::event::StageEnded& event) {
  held_.flush();
  session_.emit(CoreEventType::StageEnd, StageDetails{stage_label(event.stage)});
}

// Held text is not flushed here, so the counts may reach the subscriber before text that preceded
// them.
void StreamRelay::relay(const agent::event::TokenStats& event) {
  emit_token_stats(session_, event);
}

void StreamRelay::relay(const agent::event::Finished&) {
  held_.flush();
  end_response(session_);
}

void emit_token_stats(Session& session, const agent::event::TokenStats& event) {
  const auto& [request, total] = event;
  if (log::enabled(log::Level::Debug)) {
    log::debug("[FFI] Emitting TokenStats(est:{}) | Req({}) | Ses({})", request.estimated,
               request.counts_text(), total.counts_text());
  }
  session.emit(CoreEventType::TokenStats,
               TokenDetails{.input = request.input_tokens,
                            .input_cached = request.input_cached_tokens,
                            .output = request.output_tokens,
                            .output_thinking = request.output_thinking_tokens,
                            .cache_creation = request.cache_creation_input_tokens,
                            .estimated = request.estimated,
                            .input_estimated = !request.has_input(),
                            .session_input = total.input_tokens,
                            .session_input_cached = total.input_cached_tokens,
                            .session_output = total.output_tokens,
                            .session_output_thinking = total.output_thinking_tokens,
                            .session_cache_creation = total.cache_creation_input_tokens});
}

// A normal finish leaves `success` empty; a turn rolled back after a cancel passes true.
void end_response(Session& session, std::optional<bool> success) {
  session.state()->response_stage = agent::ResponseStage::End;
  session.emit(CoreEventType::End, StageDetails{stage_label(agent::ResponseStage::End), success});
}

}  // namespace zelvane::session
