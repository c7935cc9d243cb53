#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/builtin_config.h"
#include "session/modes.h"
#include "session/tool_call.h"

namespace zelvane::session {

// What the user has to allow before the call may run; nothing for a call that runs unasked. "Allow
// for the session" remembers these keys, and so clears every later call of the tool that has no
// other: "cmd:rm" stands for any use of that program, "browser:evaluate@host" for that action on
// that host, and the rest for one command line, one URL or one key path.
std::vector<std::string> confirmation_keys(const ToolCall& call, ApprovalMode mode,
                                           const config::BuiltinConfig& builtin);

}  // namespace zelvane::session
