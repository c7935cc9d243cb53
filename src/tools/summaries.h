#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "tools/workspace.h"

// The short texts under which a call is shown. A key path is one line that names what the call
// works on; "*" stands for nothing to show, so an absent argument is passed as an empty one.
namespace zelvane::tools {

struct ToolResult;

// How a key holds a long text. A key path is shown, so it keeps the ends of a long text, or its
// start; the key that an answer is remembered under keeps it whole, so that no other call shares
// it by sharing those parts.
enum class KeyForm { Shown, Whole };

// The trimmed text; when shown, cut to 64 columns.
std::string text_key(std::string_view text, KeyForm form = KeyForm::Shown);
// When shown, the text on one line, or its two ends; else the trimmed text.
std::string line_key(std::string_view text, KeyForm form = KeyForm::Shown);
// The resolved path, or the path as written when it cannot be resolved.
std::string display_key_path(std::string_view path, Access access);
// "directory :: pattern", the directory being the workspace when `path` is absent.
std::string path_pattern_key(std::optional<std::string_view> path, std::string_view pattern,
                             Access access);
// The key path of a call that no tool could read, guessed from the parameters in `definition`
// (which may be null) or else from the tool's name.
std::string summarize_tool_args(std::string_view tool_name, std::string_view arguments,
                                const Json* definition, Access access,
                                KeyForm form = KeyForm::Shown);

// One line: the first 300 characters of an input, the last 300 of an output.
std::string summarize_tool_input(std::string_view text);
std::string summarize_tool_output(std::string_view text);

// Fills the absent or blank summaries of `result` from its key path and its output.
void complete_summaries(ToolResult& result);

// "1.23 s".
std::string elapsed_text(Duration elapsed);

}  // namespace zelvane::tools
