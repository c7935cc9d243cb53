#include "session/diagnostics.h"

#include <algorithm>

#include "base/log.h"
#include "base/record.h"
#include "base/secrets.h"
#include "session/session.h"

namespace zelvane::session {
namespace {

// Every text of a record is scrubbed on its own, before it is escaped, unless it was scrubbed
// already, and the record is written as it is then: the log would only scrub it once more.
struct ValueWriter {
  JsonWriter& out;

  void operator()(std::nullptr_t) const { out.null(); }
  void operator()(Scrubbed value) const { out.string(value.text); }
  void operator()(std::string_view value) const { out.string(scrub_secrets(value)); }
  void operator()(const auto& value) const { out.value(value); }
};

void write_extra(JsonWriter& out, Details extra) {
  std::ranges::sort(extra, {}, &Detail::key);
  out.begin_object();
  for (const auto& [key, value] : extra) std::visit(ValueWriter{out.key(key)}, value);
  out.end_object();
}

void write_state(JsonWriter& out, Session& session) {
  const auto state = session.state();
  out.begin_object()
      .member("created_at", session.created_at())
      .member("response_stage", state->response_stage)
      .member("tool_confirm_len", state->confirm_decisions.size())
      .member("tool_operation", state->tool_operation)
      .member("updated_at", session.created_at())
      .end_object();
}

}  // namespace

void log_session_event(Session& session, std::string_view event, Details extra) {
  if (!log::enabled(log::Level::Info)) return;
  JsonWriter out;
  out.begin_object().member("event", event);
  write_extra(out.key("extra"), std::move(extra));
  write_state(out.key("session"), session);
  out.member("session_id", scrub_secrets(session.id())).member("ts", unix_time_ms()).end_object();
  log::write_scrubbed(log::Channel::Main, log::Level::Info, out.take());
}

}  // namespace zelvane::session
