#pragma once

#include <optional>
#include <string>
#include <string_view>

// Turns nearly-JSON into JSON. Each function is one pass over the text and checks no syntax.
namespace zelvane::tools {

// The trimmed text, without a Markdown code fence around it.
std::string_view strip_code_fences(std::string_view text);

// Escapes the control characters that stand raw inside string literals.
std::string escape_json_control_chars(std::string_view text);

// Drops each comma that only a closing bracket, or the end of the text, follows.
std::string remove_trailing_commas(std::string_view text);

// Appends the closing brackets that a cut-off text lacks. Declines when none is missing, when
// brackets do not match, and when the cut lies inside a string, whose rest cannot be guessed.
std::optional<std::string> close_unbalanced_json(std::string_view text);

}  // namespace zelvane::tools
