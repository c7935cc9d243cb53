#pragma once

#include <string_view>

#include "base/context.h"

namespace zelvane::shell {

// Fails, with a message meant for the model, when bash could not read `command` to its end. Asks
// `bash -n`; when that cannot be started, the command passes.
Result<void> check_command_syntax(std::string_view command, const Context& context);

}  // namespace zelvane::shell
