#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Shortens text for a reader. Widths are terminal columns, with ambiguous characters counted as
// wide; a cut by width never splits a grapheme and a cut by bytes never splits a character.
namespace zelvane::inline base {

// The longest head that fits into `max_width` columns, and the rest.
std::pair<std::string_view, std::string_view> split_at_width(std::string_view text,
                                                             std::size_t max_width);

// At most `max_width` columns, ending in "..." when something was cut.
std::string truncate_to_width(std::string_view text, std::size_t max_width);

// One line of at most 64 columns, with "..." in place of a longer text's middle; "*" when blank. A
// text that must be cut is scrubbed of secrets first. Control characters and those that turn the
// direction of text are shown as escapes, as "\u001b", so that none can hide what stands before it.
// Where one of `kept` stands as a word, it stays in view with the word after it, and the line is
// cut only around them.
std::string compact_text(std::string_view text, std::span<const std::string_view> kept = {});

// A word that must stay in view in a long text, and how many words of the text name it.
struct KeptWord {
  std::string_view word;
  std::size_t times = 1;
};
// Those words, found only when a line is too long.
using KeptWords = std::function<std::vector<KeptWord>()>;

// Each line that is not blank as `compact_text` gives it, one below the other: where a line ends
// may change what a text does, as between two commands. A line is cut nowhere when one of `kept`
// stands as a word fewer times than it is named, as where some are written cannot be told.
std::string compact_lines(std::string_view text, const KeptWords& kept = {});

// The first `max_bytes` bytes, but at least one character, then "..." when the text was longer.
std::string truncate_with_ellipsis(std::string_view text, std::size_t max_bytes);

}  // namespace zelvane::inline base
