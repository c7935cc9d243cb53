/*
 * Builds the page in two stages: `InlineText` joins words and marks into a line, and `PageWriter`
 * puts the markers and indentation of the open containers before it. Both put things off: a blank
 * or an opener waits for the next word, and an empty line or an item's marker for the next line,
 * so marks without words and gaps at the start of the page are not written.
 */
#include "tools/builtin/page_writer.h"

#include <algorithm>

#include "base/result.h"
#include "base/shorten.h"
#include "base/text.h"
#include "base/utf8.h"

namespace zelvane::tools {

void InlineText::add_text(std::string_view text) {
  if (trim_start(text).size() < text.size()) add_space();
  if (is_blank(text)) return;
  add_word(collapse_white_space(text));
  if (trim_end(text).size() < text.size()) add_space();
}

void InlineText::add_word(std::string_view word) {
  if (std::exchange(space_due_, false) && !text_.empty()) text_ += ' ';
  for (Mark& mark : marks_) {
    if (!std::exchange(mark.written, true)) text_ += mark.opener;
  }
  text_ += word;
}

void InlineText::open(Style style, std::string opener, std::string closer) {
  if (std::ranges::find(marks_, style, &Mark::style) != marks_.end()) return;
  marks_.push_back({style, std::move(opener), std::move(closer)});
}

void InlineText::close(Style style) {
  const auto found = std::ranges::find(marks_, style, &Mark::style);
  // Marks opened after this one are closed first, to keep them nested. All but a written link stay
  // in the list and open again at the next word. For a style that is not open the index is the
  // list's size, so nothing is closed.
  close_marks_from(static_cast<std::size_t>(found - marks_.begin()));
  std::erase_if(marks_, [&](const Mark& mark) { return mark.style == style; });
}

void InlineText::close_marks_from(std::size_t first) {
  for (std::size_t index = marks_.size(); index-- > first;) {
    Mark& mark = marks_[index];
    if (!std::exchange(mark.written, false)) continue;
    text_ += mark.closer;
    if (mark.style == Style::Link) {
      marks_.erase(marks_.begin() + static_cast<std::ptrdiff_t>(index));
    }
  }
}

std::string InlineText::take() {
  close_marks_from(0);
  return std::exchange(text_, {});
}

void PageWriter::open(Container kind, std::uint64_t first_number) {
  if (levels_.size() == MAX_DEPTH) {
    ++undrawn_levels_;
  } else {
    levels_.push_back({kind, first_number, kind == Container::Quote ? "> " : ""});
  }
}

void PageWriter::close(Container kind) {
  if (undrawn_levels_ > 0) {
    --undrawn_levels_;
    return;
  }
  const auto innermost = std::ranges::find(levels_.rbegin(), levels_.rend(), kind, &Level::kind);
  // Also drops the containers inside it, whose end tags have not come.
  if (innermost != levels_.rend()) levels_.erase(std::prev(innermost.base()), levels_.end());
}

bool PageWriter::is_in_list() const {
  return !levels_.empty() && levels_.back().kind != Container::Quote;
}

void PageWriter::start_item() {
  if (!is_in_list()) return;
  Level& list = levels_.back();
  list.marker =
      list.kind == Container::NumberedList ? fmt::format("{}. ", list.next_number++) : "- ";
  // Later lines of the item line up with its text: "10. " gives four blanks.
  list.indent.assign(list.marker->size(), ' ');
}

void PageWriter::write_line(std::string_view line) {
  if (std::exchange(gap_due_, false) && !page_.empty()) page_ += '\n';
  for (Level& level : levels_) {
    if (page_.size() >= MAX_INDENTED_SIZE) break;
    page_ += level.marker ? *level.marker : level.indent;
    level.marker.reset();
  }
  page_.append(line).append("\n");
}

void PageWriter::write_wrapped(std::string_view text, std::size_t width) {
  // Each level takes at most half of what is left, so the width never falls to 0.
  for (const Level& level : levels_) width -= std::min(width / 2, level.indent.size());
  while (!text.empty()) {
    // Measuring all that is left for each line would be quadratic.
    std::size_t cut = split_at_width(first_bytes(text, 8 * width), width).first.size();
    if (cut < text.size()) {
      const std::size_t space = text.rfind(' ', cut);
      // A word wider than the line is cut, but at least one character is taken so that the loop
      // ends.
      cut = space != std::string_view::npos ? space : std::max(cut, first_chars(text, 1).size());
    }
    write_line(text.substr(0, cut));
    text = trim_start(text.substr(cut));
  }
}

}  // namespace zelvane::tools
