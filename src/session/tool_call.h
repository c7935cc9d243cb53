#pragma once

#include <string>
#include <string_view>

#include "base/secrets.h"
#include "base/shorten.h"
#include "session/diagnostics.h"
#include "tools/tool_result.h"

namespace zelvane::session {

// How much of a call's arguments or result goes into an event or the log.
inline constexpr std::size_t SUMMARY_BYTES = 200;

// A call as the model made it. It only refers to its texts.
struct ToolCall {
  std::string_view name;
  tools::ToolKind kind = tools::ToolKind::Other;
  std::string_view arguments;
  std::string_view key_path;
  std::string_view approval_key;  // The key path in full.
};

inline std::string args_summary(const ToolCall& call) {
  return truncate_with_ellipsis(call.arguments, SUMMARY_BYTES);
}

// The start of a text as a log shows it: scrubbed before it is cut, since a secret cut in two would
// no longer be known by its shape.
inline std::string logged_summary(std::string_view text) {
  return truncate_with_ellipsis(scrubbed_head(text, SUMMARY_BYTES + 1), SUMMARY_BYTES);
}

// A diagnostic record that names the call.
inline void log_call_event(Session& session, const ToolCall& call, std::string_view event,
                           Details extra = {}) {
  extra.insert(extra.end(), {{"tool_name", call.name}, {"key_path", call.key_path}});
  log_session_event(session, event, std::move(extra));
}

}  // namespace zelvane::session
