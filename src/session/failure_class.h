#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

// How a failed run is told to the user.
namespace zelvane::session {

// The outermost message that says more than which step failed.
const std::string& error_root_cause(const Error& error);
// What a failed turn reports: the root cause, followed by the provider's words when the root cause
// only says that the request was refused. The event that carries it is scrubbed as it leaves.
std::string error_event_message(const Error& error);
// The message and a list of its causes, on several lines, for the log.
std::string describe_at_length(const Error& error);

}  // namespace zelvane::session
