#pragma once

#include <string>
#include <string_view>
#include <utility>

// Shortens text for a reader. Widths are terminal columns, with ambiguous characters counted as
// wide; a cut by width never splits a grapheme and a cut by bytes never splits a character.
namespace zelvane::inline base {

// The longest head that fits into `max_width` columns, and the rest.
std::pair<std::string_view, std::string_view> split_at_width(std::string_view text,
                                                             std::size_t max_width);

// At most `max_width` columns, ending in "..." when something was cut.
std::string truncate_to_width(std::string_view text, std::size_t max_width);

// One line of at most 64 columns, with "..." in place of a longer text's middle; "*" when blank. A
// text that must be cut is scrubbed of secrets first.
std::string compact_text(std::string_view text);

// Each line that is not blank as `compact_text` gives it, one below the other: where a line ends
// may change what a text does, as between two commands.
std::string compact_lines(std::string_view text);

// The first `max_bytes` bytes, but at least one character, then "..." when the text was longer.
std::string truncate_with_ellipsis(std::string_view text, std::size_t max_bytes);

}  // namespace zelvane::inline base
