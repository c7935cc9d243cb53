#include "tools/builtin/text_edit.h"

#include <algorithm>
#include <map>
#include <span>
#include <unordered_set>
#include <vector>

#include "base/text.h"

namespace zelvane::tools {
namespace {

constexpr auto npos = std::string_view::npos;
constexpr std::size_t MAX_SUGGESTIONS = 5;

// Whole lines of a text, as byte offsets.
struct Block {
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::size_t count_occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = find_text(text, part); at != npos; at = find_text(text, part, at + part.size())) {
    ++count;
  }
  return count;
}

// Each line trimmed and between line feeds, so that a plain search finds whole lines.
std::string trimmed_lines(std::span<const std::string_view> lines) {
  std::string text = "\n";
  for (const std::string_view line : lines) text.append(trim(line)).append("\n");
  return text;
}

std::optional<Block> match_ignoring_indentation(std::string_view text,
                                                std::string_view old_string) {
  if (is_blank(old_string)) return std::nullopt;
  const auto lines = split_lines(text);
  const auto old_lines = split_lines(old_string);
  const std::string haystack = trimmed_lines(lines);
  const std::string needle = trimmed_lines(old_lines);
  const std::size_t at = find_text(haystack, needle);
  if (at == npos || find_text(haystack, needle, at + 1) != npos) return std::nullopt;

  const auto first =
      static_cast<std::size_t>(std::ranges::count(std::string_view(haystack).substr(0, at), '\n'));
  const std::size_t next = first + old_lines.size();
  const auto start_of = [&](std::size_t line) {
    return line < lines.size() ? static_cast<std::size_t>(lines[line].data() - text.data())
                               : text.size();
  };
  return Block{.begin = start_of(first),
               .end = old_string.ends_with('\n') ? start_of(next)
                                                 : start_of(next - 1) + lines[next - 1].size()};
}

std::string_view indentation_of(std::string_view line) {
  return line.substr(0, line.size() - trim_start(line).size());
}

// How the indentation of the old string's lines became that of the file's: the same prefix
// added to, or taken from, each of them (a block quoted from deeper in the file), or else one
// indentation of the file for each of the old string's (spaces that stand for a tab).
class IndentationShift {
 public:
  // None when the old string's lines and the file's, non-blank lines in pairs, follow neither.
  static std::optional<IndentationShift> between(std::span<const std::string_view> old_lines,
                                                 std::span<const std::string_view> file_lines) {
    IndentationShift shift;
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    for (std::size_t index = 0; index < std::min(old_lines.size(), file_lines.size()); ++index) {
      if (is_blank(old_lines[index])) continue;
      pairs.emplace_back(indentation_of(old_lines[index]), indentation_of(file_lines[index]));
    }
    if (pairs.empty()) return std::nullopt;
    const auto least =
        std::ranges::min_element(pairs, {}, [](const auto& pair) { return pair.first.size(); });
    std::size_t shared = 0;
    const auto [old_least, file_least] = *least;
    while (shared < std::min(old_least.size(), file_least.size()) &&
           old_least[old_least.size() - 1 - shared] == file_least[file_least.size() - 1 - shared]) {
      ++shared;
    }
    shift.old_prefix_ = old_least.substr(0, old_least.size() - shared);
    shift.file_prefix_ = file_least.substr(0, file_least.size() - shared);
    shift.by_prefix_ = std::ranges::all_of(pairs, [&](const auto& pair) {
      return pair.first.starts_with(shift.old_prefix_) &&
             pair.second.starts_with(shift.file_prefix_) &&
             pair.first.substr(shift.old_prefix_.size()) ==
                 pair.second.substr(shift.file_prefix_.size());
    });
    if (shift.by_prefix_) return shift;
    for (const auto& [old_indentation, file_indentation] : pairs) {
      const auto [entry, added] = shift.levels_.emplace(old_indentation, file_indentation);
      if (!added && entry->second != file_indentation) return std::nullopt;
    }
    // Two indentations of the old string for one of the file would leave the new one's unclear.
    std::unordered_set<std::string_view> targets;
    for (const auto& [old_indentation, file_indentation] : shift.levels_) {
      if (!targets.insert(file_indentation).second) return std::nullopt;
    }
    return shift;
  }

  // The file's indentation for a line indented as `indentation` in the new string; none when it
  // cannot be told.
  std::optional<std::string> apply(std::string_view indentation) const {
    if (by_prefix_) {
      if (!indentation.starts_with(old_prefix_)) return std::nullopt;
      return std::string(file_prefix_).append(indentation.substr(old_prefix_.size()));
    }
    const auto found = levels_.find(indentation);
    if (found == levels_.end()) return std::nullopt;
    return std::string(found->second);
  }

 private:
  bool by_prefix_ = false;
  std::string_view old_prefix_;
  std::string_view file_prefix_;
  std::map<std::string_view, std::string_view> levels_;
};

Failure indentation_unclear() {
  return fail(
      "old_string matches the file only when indentation is ignored, and the indentation that "
      "new_string needs there cannot be told from it. View the file again and copy old_string "
      "with its exact indentation.");
}

// `new_string` indented as the block of the file that `old_string` matched ignoring indentation.
Result<std::string> indent_as_file(std::string_view text, const Block& block,
                                   std::string_view old_string, std::string_view new_string) {
  const auto old_lines = split_lines(old_string);
  const auto file_lines = split_lines(text.substr(block.begin, block.end - block.begin));
  const auto shift = IndentationShift::between(old_lines, file_lines);
  if (!shift) return indentation_unclear();
  std::string indented;
  for (std::string_view rest = new_string; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size() - 1) + 1;
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end);
    if (is_blank(line)) {
      indented += line;
      continue;
    }
    const std::string_view indentation = indentation_of(line);
    const auto shifted = shift->apply(indentation);
    if (!shifted) return indentation_unclear();
    indented.append(*shifted).append(line.substr(indentation.size()));
  }
  return indented;
}

// `replacement` with the line endings of the text around `at`: those of the line there, or of
// the line before an open last line; as written in a text without any.
std::string in_line_endings_at(std::string_view text, std::size_t at,
                               std::string_view replacement) {
  std::size_t line_feed = text.find('\n', at);
  if (line_feed == npos) line_feed = at == 0 ? npos : text.rfind('\n', at - 1);
  if (line_feed == npos) return std::string(replacement);
  const std::string lf = replace_all(replacement, "\r\n", "\n");
  const bool uses_crlf = line_feed > 0 && text[line_feed - 1] == '\r';
  return uses_crlf ? replace_all(lf, "\n", "\r\n") : lf;
}

// Tells which of a file's lines occur in one text, without searching all of it for every line.
class LineFinder {
 public:
  explicit LineFinder(std::string_view text) : text_(text) {
    for (std::size_t at = 0; at + MIN_LINE_BYTES <= text.size(); ++at) {
      pieces_.insert(text.substr(at, MIN_LINE_BYTES));
    }
  }

  bool finds(std::string_view line) const {
    for (std::size_t at = 0; at + MIN_LINE_BYTES <= line.size(); ++at) {
      if (!pieces_.contains(line.substr(at, MIN_LINE_BYTES))) return false;
    }
    return line.size() >= MIN_LINE_BYTES && contains(text_, line);
  }

 private:
  // A shorter line, such as "}", is part of too many texts to be worth suggesting.
  static constexpr std::size_t MIN_LINE_BYTES = 6;

  std::string_view text_;
  std::unordered_set<std::string_view> pieces_;
};

std::vector<std::string_view> find_similar_lines(std::string_view text,
                                                 std::string_view old_string) {
  std::vector<std::string_view> similar;
  const std::string_view wanted = trim(old_string);
  if (wanted.empty()) return similar;
  const LineFinder finder(wanted);
  for (const std::string_view line : split_lines(text)) {
    if (is_one_of(line, similar)) continue;
    const std::string_view core = trim(line);
    if (contains(core, wanted) || finder.finds(core)) {
      similar.push_back(line);
      if (similar.size() == MAX_SUGGESTIONS) break;
    }
  }
  return similar;
}

Failure not_found(std::string_view text, std::string_view old_string) {
  std::string message = "old_string not found in file";
  const auto similar = find_similar_lines(text, old_string);
  if (!similar.empty()) {
    message += "\n\nDid you mean one of these? (Check indentation carefully):\n";
  }
  for (std::size_t index = 0; index < similar.size(); ++index) {
    message += fmt::format("  {}. \"{}\"\n", index + 1, similar[index]);
  }
  return fail(Error(std::move(message)));
}

}  // namespace

Result<std::string> replace_unique(std::string_view text, std::string_view old_string,
                                   std::string_view new_string) {
  const std::size_t count = count_occurrences(text, old_string);
  if (count == 1) {
    const std::size_t at = find_text(text, old_string);
    return std::string(text).replace(at, old_string.size(),
                                     in_line_endings_at(text, at, new_string));
  }
  if (count > 1) {
    return fail("old_string found {} times. It must be unique. Add more context to make it unique.",
                count);
  }
  const auto block =
      new_string.empty() ? std::nullopt : match_ignoring_indentation(text, old_string);
  if (!block) return not_found(text, old_string);
  TRY(const std::string indented, indent_as_file(text, *block, old_string, new_string));
  return std::string(text).replace(block->begin, block->end - block->begin,
                                   in_line_endings_at(text, block->begin, indented));
}

}  // namespace zelvane::tools
