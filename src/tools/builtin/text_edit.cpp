#include "tools/builtin/text_edit.h"

#include <algorithm>
#include <span>
#include <unordered_set>

#include "base/text.h"

namespace zelvane::tools {
namespace {

constexpr auto npos = std::string_view::npos;
constexpr std::size_t MAX_SUGGESTIONS = 5;

// Whole lines of a text, as byte offsets.
struct Block {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool uses_crlf = false;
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
  // An open last line has no ending of its own to go by.
  const std::size_t line_feed = text.rfind('\n', start_of(first + 1) - 1);
  return Block{.begin = start_of(first),
               .end = old_string.ends_with('\n') ? start_of(next)
                                                 : start_of(next - 1) + lines[next - 1].size(),
               .uses_crlf = line_feed != npos && text.substr(0, line_feed).ends_with('\r')};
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

std::string with_crlf(std::string_view text) {
  return replace_all(replace_all(text, "\r\n", "\n"), "\n", "\r\n");
}

}  // namespace

Result<std::string> replace_unique(std::string_view text, std::string_view old_string,
                                   std::string_view new_string) {
  const std::size_t count = count_occurrences(text, old_string);
  if (count == 1) return replace_all(text, old_string, new_string);
  if (count > 1) {
    return fail("old_string found {} times. It must be unique. Add more context to make it unique.",
                count);
  }
  const auto block =
      new_string.empty() ? std::nullopt : match_ignoring_indentation(text, old_string);
  if (!block) return not_found(text, old_string);
  return std::string(text).replace(
      block->begin, block->end - block->begin,
      block->uses_crlf ? with_crlf(new_string) : std::string(new_string));
}

}  // namespace zelvane::tools
