#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json_fwd.h"

namespace zelvane::chat {
class SharedMessage;
}

// How the result of a tool call is shown to the model, whatever the protocol.
namespace zelvane::providers {

// Keeps the whole characters within MAX_TOOL_TEXT_BYTES, and marks a cut with "…(truncated)".
std::string cap_tool_text(std::string text);

// Whether `value` is an object with at least one of the members that `tool_result_text` reads.
bool is_tool_result(JsonView value);

// Like "core_view src/main.cpp ok".
std::string tool_result_headline(JsonView result);

// What ends the text of a result that has neither stdout nor stderr.
enum class WithoutOutput { Nothing, ResultAsJson };

// The tool, its outcome, its summary and its stdout (or else its stderr) as a few lines; not
// capped. Missing members take defaults. The instruction of a loaded skill stands for its stdout.
std::string tool_result_text(JsonView result, WithoutOutput ending = WithoutOutput::Nothing);

// The text that a tool message with this content puts before the model: the few lines of a stored
// result, else the content, capped.
std::string tool_message_text(const std::string& content);

// The same for a message of a history, worked out once for it: every request and every estimate
// of a request puts it before the model.
const std::string& tool_message_text_of(const chat::SharedMessage& message);

}  // namespace zelvane::providers
