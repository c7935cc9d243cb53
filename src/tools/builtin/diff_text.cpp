/*
 * Renders the difference between two texts, either as every line with a sign or as a patch with
 * hunks. DiffWriter splits both texts into lines, gets the changes from find_changes and collects
 * text and counts until take hands them over. The line lists are views, so both texts must outlive
 * the writer.
 */
#include "tools/builtin/diff_text.h"

#include <algorithm>
#include <span>

#include "base/result.h"
#include "tools/builtin/diff.h"

namespace zelvane::tools {
namespace {

constexpr std::size_t CONTEXT_LINES = 2;

std::vector<std::string_view> lines_with_endings(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // Without a line feed, find gives npos, and the minimum turns it into the last byte. Adding 1
    // to npos itself would give 0, an empty line and an endless loop. "a\nb" gives "a\n" and "b".
    lines.push_back(text.substr(0, std::min(text.find('\n'), text.size() - 1) + 1));
    text.remove_prefix(lines.back().size());
  }
  return lines;
}

struct LineStyle {
  std::string_view after_sign;
  std::string_view after_open_line;  // Follows a last line that has no line feed.
};

class DiffWriter {
 public:
  DiffWriter(std::string_view old_text, std::string_view new_text, LineStyle style)
      : old_lines_(lines_with_endings(old_text)),
        new_lines_(lines_with_endings(new_text)),
        changes_(find_changes(old_lines_, new_lines_)),
        style_(style) {}

  std::span<const Change> changes() const { return changes_; }
  std::size_t old_line_count() const { return old_lines_.size(); }

  void write(std::string_view text) { diff_.text += text; }

  // Writes the old lines in `range` with `changes`, which lie inside it, applied.
  void write_changes(LineRange range, std::span<const Change> changes) {
    for (const Change& change : changes) {
      write_lines(' ', old_lines_, {range.begin, change.removed.begin});
      write_lines('-', old_lines_, change.removed);
      write_lines('+', new_lines_, change.added);
      diff_.removals += change.removed.size();
      diff_.additions += change.added.size();
      // The next unchanged run starts after the removed lines, so the changes must come in order.
      range.begin = change.removed.end;
    }
    write_lines(' ', old_lines_, range);
  }

  // Moves the result out, so this is the last call on a writer.
  DiffText take() { return std::move(diff_); }

 private:
  void write_lines(char sign, std::span<const std::string_view> lines, LineRange range) {
    for (const std::string_view line : lines.subspan(range.begin, range.size())) {
      diff_.text.append(1, sign).append(style_.after_sign).append(line);
      if (!line.ends_with('\n')) write(style_.after_open_line);
    }
  }

  // The changes are computed from both lists while the members are initialized, so the lists must
  // be declared before them.
  std::vector<std::string_view> old_lines_;
  std::vector<std::string_view> new_lines_;
  std::vector<Change> changes_;
  LineStyle style_;
  DiffText diff_;
};

std::string range_text(LineRange range) {
  if (range.size() == 1) return fmt::to_string(range.end);
  // Line numbers count from 1, but an empty range names the line before it: {4, 7} gives "5,3",
  // {4, 5} gives "5" and {4, 4} gives "4,0".
  return fmt::format("{},{}", range.size() == 0 ? range.begin : range.begin + 1, range.size());
}

// The leading changes whose contexts touch.
std::span<const Change> first_hunk(std::span<const Change> changes) {
  std::size_t count = 1;
  // Four unchanged lines between two changes are two of context for each, so they share a hunk. A
  // fifth one splits them.
  while (count < changes.size() &&
         changes[count].removed.begin - changes[count - 1].removed.end <= 2 * CONTEXT_LINES) {
    ++count;
  }
  return changes.first(count);
}

void write_hunk(DiffWriter& writer, std::span<const Change> hunk) {
  const Change& first = hunk.front();
  const Change& last = hunk.back();
  const std::size_t before = std::min(CONTEXT_LINES, first.removed.begin);
  const std::size_t after = std::min(CONTEXT_LINES, writer.old_line_count() - last.removed.end);
  const LineRange old_range{first.removed.begin - before, last.removed.end + after};
  // The context lines are unchanged and equally many on both sides, so the counts from the old
  // text fit the new one.
  const LineRange new_range{first.added.begin - before, last.added.end + after};
  writer.write(fmt::format("@@ -{} +{} @@\n", range_text(old_range), range_text(new_range)));
  writer.write_changes(old_range, hunk);
}

}  // namespace

DiffText line_diff_text(std::string_view old_text, std::string_view new_text) {
  DiffWriter writer(old_text, new_text, {" ", "\n"});
  writer.write_changes({0, writer.old_line_count()}, writer.changes());
  return writer.take();
}

DiffText unified_diff(std::string_view old_text, std::string_view new_text,
                      std::string_view label) {
  DiffWriter writer(old_text, new_text, {"", "\n\\ No newline at end of file\n"});
  writer.write(fmt::format("diff --git a/{0} b/{0}\n", label));
  // Equal texts give the first header line alone.
  if (!writer.changes().empty()) writer.write(fmt::format("--- a/{0}\n+++ b/{0}\n", label));
  for (auto rest = writer.changes(); !rest.empty();) {
    const auto hunk = first_hunk(rest);
    write_hunk(writer, hunk);
    rest = rest.subspan(hunk.size());
  }
  return writer.take();
}

}  // namespace zelvane::tools
