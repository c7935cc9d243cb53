#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "browser/session_usage.h"
#include "config/builtin_config.h"
#include "session/modes.h"
#include "session/tool_call.h"

namespace zelvane::session {

// Whether the mode asks before every call of this kind, whatever it works on.
bool asks_before_every_call(tools::ToolKind kind, ApprovalMode mode);

// What the user has to allow before the call may run, for a tool that does not judge its calls
// itself; nothing for a call that runs unasked. "Allow
// for the session" remembers these keys, and so clears every later call of the tool that has no
// other: "cmd:rm" stands for any use of that program, "browser:evaluate@https://host" for that
// action on pages of that origin, "browser:type@https://host #q" for that action on that selector
// or address there, and the rest for one command line, one URL or one key path, each in full.
// `browser` tells which page a browser action works on.
std::vector<std::string> confirmation_keys(const ToolCall& call, ApprovalMode mode,
                                           const config::BuiltinConfig& builtin,
                                           browser::SessionUsage& browser);

}  // namespace zelvane::session
