#include "chat/text_tool_calls.h"

#include <algorithm>
#include <array>
#include <span>

#include "base/json_view.h"
#include "base/saturating.h"
#include "base/text.h"

namespace zelvane::chat {
namespace {

using Container = AnswerScanner::Container;

constexpr std::string_view OPENING = TOOL_CALLS_START_MARKER;
constexpr std::string_view CLOSING = TOOL_CALLS_END_MARKER;
// More indentation than this makes a line indented code, or the text of a container.
constexpr std::size_t MAX_INDENT = 3;
constexpr std::size_t MIN_FENCE_LENGTH = 3;
constexpr std::size_t TAB_STOP = 4;
// A list marker followed by more spaces than this starts its content after one of them.
constexpr std::size_t MAX_ITEM_GAP = 4;
constexpr std::size_t MAX_ORDERED_DIGITS = 9;

constexpr bool is_fence_character(char c) { return c == '`' || c == '~'; }
constexpr bool is_white(char c) { return c == ' ' || c == '\t'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::size_t run_length(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && text[end] == text[at]) ++end;
  return end - at;
}

bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The length of the line ending at `at` of `text`: a line feed, a carriage return and a line feed,
// or a carriage return alone; 0 for none, and for a carriage return at the end of `text` that may
// yet be followed by a line feed.
std::size_t line_ending_at(std::string_view text, std::size_t at, bool finished) {
  if (text[at] == '\n') return 1;
  if (text[at] != '\r') return 0;
  if (at + 1 < text.size()) return text[at + 1] == '\n' ? 2 : 1;
  return finished ? 1 : 0;
}

// The line at the start of `text`, without its ending, and the ending's length, 0 while the line
// is not complete. A carriage return that may begin the ending stays out of an incomplete line.
std::pair<std::string_view, std::size_t> first_line(std::string_view text, bool finished) {
  const std::size_t end = text.find_first_of("\r\n");
  if (end == std::string_view::npos) return {text, 0};
  return {text.substr(0, end), line_ending_at(text, end, finished)};
}

// Walks the start of a line in columns, a tab reaching the next tab stop. A tab of which only
// some columns were taken leaves the others as white space for what follows.
class LineCursor {
 public:
  explicit LineCursor(std::string_view line) : line_(line) {}

  bool at_end() const { return white_end() == line_.size(); }
  // The first character that is not white space; only when not `at_end`.
  char next() const { return line_[white_end()]; }
  std::size_t white_end() const {
    std::size_t at = at_;
    while (at < line_.size() && is_white(line_[at])) ++at;
    return at;
  }
  // The columns of white space ahead.
  std::size_t indent() const {
    std::size_t columns = carry_;
    std::size_t column = column_;
    for (std::size_t at = at_; at < line_.size() && is_white(line_[at]); ++at) {
      const std::size_t width = line_[at] == ' ' ? 1 : TAB_STOP - column % TAB_STOP;
      columns += width;
      column += width;
    }
    return columns;
  }
  // The column at which the text ahead starts, its white space included.
  std::size_t column() const { return column_ - carry_; }
  std::string_view rest() const { return line_.substr(white_end()); }

  void skip_columns(std::size_t columns) {
    const std::size_t from_carry = std::min(columns, carry_);
    carry_ -= from_carry;
    columns -= from_carry;
    while (columns > 0 && at_ < line_.size() && is_white(line_[at_])) {
      const std::size_t width = line_[at_] == ' ' ? 1 : TAB_STOP - column_ % TAB_STOP;
      ++at_;
      column_ += width;
      carry_ = width > columns ? width - columns : 0;
      columns = saturating_sub(columns, width);
    }
  }
  void skip_white() { skip_columns(indent()); }
  // Skips white space and then `count` characters that are not.
  void skip_text(std::size_t count) {
    skip_white();
    at_ += count;
    column_ += count;
  }

 private:
  std::string_view line_;
  std::size_t at_ = 0;
  std::size_t column_ = 0;
  std::size_t carry_ = 0;
};

// Three or more of one of `*`, `-` and `_`, with nothing but white space between and after.
bool is_thematic_break(std::string_view text) {
  if (text.empty() || (text.front() != '*' && text.front() != '-' && text.front() != '_')) {
    return false;
  }
  std::size_t count = 0;
  for (const char c : text) {
    if (c == text.front()) {
      ++count;
    } else if (!is_white(c)) {
      return false;
    }
  }
  return count >= 3;
}

bool is_atx_heading(std::string_view text) {
  const std::size_t level = text.find_first_not_of('#');
  const std::size_t hashes = level == std::string_view::npos ? text.size() : level;
  return hashes >= 1 && hashes <= 6 && (hashes == text.size() || is_white(text[hashes]));
}

// A run of `=` or `-` with nothing but white space after it, which makes the paragraph above a
// heading.
bool is_setext_underline(std::string_view text) {
  if (text.empty() || (text.front() != '=' && text.front() != '-')) return false;
  const std::size_t run = run_length(text, 0);
  return is_blank_line(text.substr(run));
}

// Whether a line starting with `text` opens an HTML block of a kind that may break into a
// paragraph: raw text elements, comments, processing instructions, declarations, character data,
// and the tags of block elements.
bool opens_html_block(std::string_view text) {
  static constexpr std::string_view BLOCK_TAGS[] = {
      "address", "article",  "aside",   "base",     "basefont", "blockquote", "body",
      "caption", "center",   "col",     "colgroup", "dd",       "details",    "dialog",
      "dir",     "div",      "dl",      "dt",       "fieldset", "figcaption", "figure",
      "footer",  "form",     "frame",   "frameset", "h1",       "h2",         "h3",
      "h4",      "h5",       "h6",      "head",     "header",   "hr",         "html",
      "iframe",  "legend",   "li",      "link",     "main",     "menu",       "menuitem",
      "nav",     "noframes", "ol",      "optgroup", "option",   "p",          "param",
      "search",  "section",  "summary", "table",    "tbody",    "td",         "tfoot",
      "th",      "thead",    "title",   "tr",       "track",    "ul"};
  static constexpr std::string_view RAW_TAGS[] = {"pre", "script", "style", "textarea"};
  if (!text.starts_with('<')) return false;
  if (text.starts_with("<!--") || text.starts_with("<?") || text.starts_with("<![CDATA[")) {
    return true;
  }
  if (text.size() > 2 && text[1] == '!') return is_letter(text[2]);
  const bool closing = text.starts_with("</");
  const std::size_t from = closing ? 2 : 1;
  std::size_t end = from;
  while (end < text.size() && (is_letter(text[end]) || is_digit(text[end]))) ++end;
  const std::string name = to_ascii_lower(text.substr(from, end - from));
  const bool name_ends = end == text.size() || is_white(text[end]) || text[end] == '>';
  if (!closing && name_ends && is_one_of(name, RAW_TAGS)) return true;
  return (name_ends || text.substr(end).starts_with("/>")) && is_one_of(name, BLOCK_TAGS);
}

// How a line begins: which containers it goes on with, which it opens, and where its text starts.
struct LineStart {
  std::size_t continued = 0;  // Of the containers open before it.
  std::vector<Container> opened;
  std::size_t indent = 0;  // Columns of white space before the text.
  std::string_view text;   // From its first character that is not white space.
  bool is_blank = false;
};

bool continues(const Container& container, LineCursor& cursor) {
  if (!container.is_quote) {
    if (cursor.at_end()) return true;
    if (cursor.indent() < container.width) return false;
    cursor.skip_columns(container.width);
    return true;
  }
  if (cursor.at_end() || cursor.indent() > MAX_INDENT || cursor.next() != '>') return false;
  cursor.skip_text(1);
  cursor.skip_columns(1);  // The space after the marker belongs to it.
  return true;
}

// A list item's marker at the start of `text`: its length and whether it is an ordered one that
// does not start at 1.
std::optional<std::pair<std::size_t, bool>> list_marker(std::string_view text) {
  if (text.starts_with('-') || text.starts_with('+') || text.starts_with('*')) {
    return std::pair{std::size_t{1}, false};
  }
  std::size_t digits = 0;
  while (digits < text.size() && digits <= MAX_ORDERED_DIGITS && is_digit(text[digits])) {
    ++digits;
  }
  if (digits == 0 || digits > MAX_ORDERED_DIGITS || digits == text.size()) return std::nullopt;
  if (text[digits] != '.' && text[digits] != ')') return std::nullopt;
  const std::string_view number = text.substr(0, digits);
  const bool is_one = number.find_first_not_of('0') == digits - 1 && number.back() == '1';
  return std::pair{digits + 1, !is_one};
}

// Opens the block quote or list item that `cursor` is at, if any. Nothing when more of the line
// must come first to tell.
std::optional<std::optional<Container>> open_container(LineCursor& cursor, bool complete,
                                                       bool interrupts_paragraph) {
  if (cursor.at_end() || cursor.indent() > MAX_INDENT) return std::optional<Container>();
  const std::size_t level = cursor.column();
  const std::string_view text = cursor.rest();
  if (text.front() == '>') {
    cursor.skip_text(1);
    cursor.skip_columns(1);
    return std::optional<Container>(Container{.is_quote = true});
  }
  const bool may_be_number = is_digit(text.front()) && text.size() <= MAX_ORDERED_DIGITS &&
                             text.find_first_not_of("0123456789") == std::string_view::npos;
  if (may_be_number && !complete) return std::nullopt;
  const auto marker = list_marker(text);
  if (!marker) return std::optional<Container>();
  const auto [length, is_late_number] = *marker;
  if (length == text.size() && !complete) return std::nullopt;
  if (length < text.size() && !is_white(text[length])) return std::optional<Container>();
  LineCursor after = cursor;
  after.skip_text(length);
  if (after.at_end() && !complete) return std::nullopt;
  // An empty item, or an ordered one that starts past 1, cannot break into a paragraph.
  if (interrupts_paragraph && (after.at_end() || is_late_number)) return std::optional<Container>();
  const std::size_t marker_column = after.column() - length;
  const std::size_t gap = after.at_end() || after.indent() > MAX_ITEM_GAP ? 1 : after.indent();
  after.skip_columns(gap);
  cursor = after;
  return std::optional<Container>(Container{.width = marker_column - level + length + gap});
}

// Reads the start of a line (without its line ending) after `open` containers. New ones are opened
// only when `opens`; `in_paragraph` tells whether the line may go on with a paragraph. Nothing when
// more of the line must come first to tell.
std::optional<LineStart> read_line_start(std::string_view line, bool complete,
                                         std::span<const Container> open, bool opens,
                                         bool in_paragraph) {
  LineCursor cursor(line);
  LineStart start;
  for (const Container& container : open) {
    if (cursor.at_end() && !complete) return std::nullopt;
    if (!continues(container, cursor)) break;
    ++start.continued;
  }
  while (opens) {
    // Only a line that goes on with every container could go on with the paragraph in the
    // innermost; any other starts what it opens beside them, as a list's next item does.
    const bool interrupts = in_paragraph && start.continued == open.size() && start.opened.empty();
    const auto opened = open_container(cursor, complete, interrupts);
    if (!opened) return std::nullopt;
    if (!*opened) break;
    start.opened.push_back(**opened);
  }
  if (cursor.at_end() && !complete) return std::nullopt;
  start.indent = cursor.indent();
  start.text = cursor.rest();
  start.is_blank = cursor.at_end();
  return start;
}

// Whether a whole line that follows a paragraph ends it: a heading, a thematic break, the start of
// an HTML block, or, in the paragraph's own container, the underline that makes it a heading.
bool closes_paragraph(const LineStart& start, std::size_t open_containers) {
  if (start.is_blank || start.indent > MAX_INDENT) return false;
  const bool underlines =
      start.continued == open_containers && start.opened.empty() && is_setext_underline(start.text);
  return underlines || is_atx_heading(start.text) || is_thematic_break(start.text) ||
         opens_html_block(start.text);
}

// Whether the text of a line, as far as it has come, may still close the paragraph above it once
// the rest of it comes.
bool may_close_paragraph(const LineStart& start, bool complete) {
  if (complete || start.is_blank || start.indent > MAX_INDENT) return false;
  return std::string_view("#*-_=<").find(start.text.front()) != std::string_view::npos;
}

// The bytes that may change how prose or a code span reads: line endings, escapes, backticks and
// the start of a marker. Everything between them is taken as it is.
constexpr std::array<bool, 256> SIGNIFICANT = [] {
  std::array<bool, 256> table{};
  for (const unsigned char c : std::string_view("\n\r\\`<")) table[c] = true;
  return table;
}();

// The first significant byte of `text` at or after `from`, or its size.
std::size_t next_significant(std::string_view text, std::size_t from) {
  const auto found =
      std::find_if(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                   [](char c) { return SIGNIFICANT[static_cast<unsigned char>(c)]; });
  return static_cast<std::size_t>(found - text.begin());
}

// Whether the text of a line, as far as it has come, may still open or close a fence once more of
// it comes: the fence characters reach its end, or are enough for one.
bool may_be_fence(const LineStart& start, bool complete) {
  if (complete || start.indent > MAX_INDENT || start.is_blank) return false;
  if (!is_fence_character(start.text.front())) return false;
  const std::size_t run = run_length(start.text, 0);
  return run == start.text.size() || run >= MIN_FENCE_LENGTH;
}

// The fence that a whole line opens.
std::optional<std::pair<char, std::size_t>> opened_fence(const LineStart& start) {
  if (start.indent > MAX_INDENT || start.is_blank || !is_fence_character(start.text.front())) {
    return std::nullopt;
  }
  const std::size_t run = run_length(start.text, 0);
  if (run < MIN_FENCE_LENGTH) return std::nullopt;
  // A backtick fence's info text may hold no backtick, or the line would be a code span.
  if (start.text.front() == '`' && start.text.find('`', run) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{start.text.front(), run};
}

}  // namespace

std::span<AnswerPiece> AnswerScanner::feed(std::string_view piece) {
  found_.clear();
  // Most pieces are read whole: only what is left of them is copied to wait for the next.
  if (pending_.empty()) {
    pending_.assign(piece.substr(scan(piece, false)));
  } else {
    pending_ += piece;
    pending_.erase(0, scan(pending_, false));
  }
  return found_;
}

std::span<AnswerPiece> AnswerScanner::finish() {
  found_.clear();
  pending_.erase(0, scan(pending_, true));
  // Once finished, only an open block can be left over.
  if (mode_ == Mode::Block) {
    found_.push_back({.text = std::move(pending_), .is_block = true, .is_closed = false});
  }
  std::vector<AnswerPiece> found = std::move(found_);
  *this = AnswerScanner();
  found_ = std::move(found);
  return found_;
}

std::size_t AnswerScanner::scan(std::string_view text, bool finished) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::string_view rest = text.substr(at);
    std::size_t taken = 0;
    const Mode mode = mode_;
    const bool at_line_start = at_line_start_;
    switch (mode_) {
      case Mode::Prose:
        taken = at_line_start_ ? take_line_start(rest, finished) : take_prose(rest, finished);
        break;
      case Mode::Fence:
        taken = take_fenced_line(rest, finished);
        break;
      case Mode::Block:
        taken = take_block(rest);
        break;
      case Mode::Span:
        taken = take_span_text(rest, finished);
        break;
    }
    // A change of mode is progress too: what was held is read again in the new one.
    if (taken == 0 && mode_ == mode && at_line_start_ == at_line_start) break;
    at += taken;
  }
  return at;
}

// Reads which containers a line of prose stands in, and whether it opens a fence. The rest of the
// line is then read as prose: the markers of containers mean nothing there.
std::size_t AnswerScanner::take_line_start(std::string_view rest, bool finished) {
  const auto [line, ending] = first_line(rest, finished);
  const bool complete = ending > 0;
  const auto start = read_line_start(line, complete || finished, containers_, true, in_paragraph_);
  if (!start || may_be_fence(*start, complete || finished)) return 0;
  const auto fence = opened_fence(*start);
  // A line that leaves its containers without starting anything goes on with their paragraph.
  const bool is_lazy = in_paragraph_ && start->continued < containers_.size() &&
                       start->opened.empty() && !start->is_blank && !fence;
  if (!is_lazy) {
    containers_.resize(start->continued);
    containers_.insert(containers_.end(), start->opened.begin(), start->opened.end());
  }
  at_line_start_ = false;
  in_paragraph_ = !start->is_blank && !fence;
  if (!fence) return 0;
  mode_ = Mode::Fence;
  fence_ = {.character = fence->first, .length = fence->second, .depth = containers_.size()};
  const std::size_t taken = line.size() + ending;
  add_text(rest.substr(0, taken));
  at_line_start_ = complete;
  return taken;
}

std::size_t AnswerScanner::take_prose(std::string_view rest, bool finished) {
  for (std::size_t i = next_significant(rest, 0); i < rest.size();
       i = next_significant(rest, i + 1)) {
    const char c = rest[i];
    if (c == '\n' || c == '\r') {
      const std::size_t ending = line_ending_at(rest, i, finished);
      // A carriage return that a line feed may follow waits for it.
      add_text(rest.substr(0, i + ending));
      at_line_start_ = ending > 0;
      return i + ending;
    }
    if (c == '\\') {
      // An escaped backtick is a backtick of the text, and an escaped backslash escapes nothing.
      if (i + 1 == rest.size() && !finished) {
        add_text(rest.substr(0, i));
        return i;
      }
      if (i + 1 < rest.size() && (rest[i + 1] == '`' || rest[i + 1] == '\\')) ++i;
      continue;
    }
    if (c == '`') {
      if (i > 0) {
        add_text(rest.substr(0, i));
        return i;
      }
      return take_code_span(rest, finished);
    }
    if (c == '<') {
      const std::string_view tail = rest.substr(i);
      if (tail.starts_with(OPENING)) {
        add_text(rest.substr(0, i));
        mode_ = Mode::Block;
        block_searched_ = 0;
        return i + OPENING.size();
      }
      if (!finished && OPENING.starts_with(tail)) {
        add_text(rest.substr(0, i));
        return i;
      }
    }
  }
  add_text(rest);
  return rest.size();
}

// `rest` starts with a run of backticks, which may open a code span. Its text is shown as written
// whichever way the span ends, so it goes out at once; only a marker or another run of backticks
// inside waits until a closing run or the end of the paragraph decides.
std::size_t AnswerScanner::take_code_span(std::string_view rest, bool finished) {
  const std::size_t opening = run_length(rest, 0);
  if (opening == rest.size() && !finished) return 0;
  add_text(rest.substr(0, opening));
  mode_ = Mode::Span;
  span_ = {.length = opening};
  return opening;
}

std::size_t AnswerScanner::take_span_text(std::string_view rest, bool finished) {
  // What lies before `held` is text however the span ends. Resumed, `rest` starts at what was held.
  std::optional<std::size_t> held;
  if (span_.searched > 0) held = 0;
  // Waits for more at `at`, giving out what is certain before it.
  const auto undecided = [&](std::size_t at) {
    const std::size_t certain = held.value_or(at);
    add_text(rest.substr(0, certain));
    span_.searched = at - certain;
    return certain;
  };
  // No run closes the span: its opening run was text, and what was held is read again as prose.
  const auto unclosed = [&](std::size_t at) {
    const std::size_t certain = held.value_or(at);
    add_text(rest.substr(0, certain));
    mode_ = Mode::Prose;
    return certain;
  };
  for (std::size_t i = span_.searched; i < rest.size();) {
    const char c = rest[i];
    if (c == '`') {
      const std::size_t run = run_length(rest, i);
      if (i + run == rest.size() && !finished) return undecided(i);
      if (run == span_.length) {
        add_text(rest.substr(0, i + run));
        mode_ = Mode::Prose;
        return i + run;
      }
      held = held.value_or(i);
      i += run;
      continue;
    }
    if (c == '<') {
      const std::string_view tail = rest.substr(i);
      if (tail.starts_with(OPENING)) {
        held = held.value_or(i);
        i += OPENING.size();
        continue;
      }
      if (!finished && OPENING.starts_with(tail)) return undecided(i);
    }
    if (c == '\n' || c == '\r') {
      const std::size_t ending = line_ending_at(rest, i, finished);
      if (ending == 0) return undecided(i);
      // No span reaches past the end of its paragraph: a blank line, or a line that starts a
      // fence, a container, a heading, a thematic break or an HTML block, or underlines it.
      const auto [line, line_ending] = first_line(rest.substr(i + ending), finished);
      const bool complete = line_ending > 0 || finished;
      const auto start = read_line_start(line, complete, containers_, true, true);
      if (!start || may_be_fence(*start, complete) || may_close_paragraph(*start, complete)) {
        return undecided(i);
      }
      if (start->is_blank || !start->opened.empty() || opened_fence(*start) ||
          closes_paragraph(*start, containers_.size())) {
        return unclosed(i);
      }
      i += ending;
      continue;
    }
    i = next_significant(rest, i + 1);
  }
  return finished ? unclosed(rest.size()) : undecided(rest.size());
}

// A line of a fenced code block: it may leave the block's containers, which ends the block too, or
// close it with a fence of its own character, at least as long.
std::size_t AnswerScanner::take_fenced_line(std::string_view rest, bool finished) {
  const auto [line, ending] = first_line(rest, finished);
  const bool complete = ending > 0;
  const std::size_t taken = line.size() + ending;
  if (at_line_start_) {
    const auto start = read_line_start(line, complete || finished,
                                       std::span(containers_).first(fence_.depth), false, false);
    if (!start || may_be_fence(*start, complete || finished)) return 0;
    if (start->continued < fence_.depth) {
      mode_ = Mode::Prose;
      return 0;
    }
    const std::string_view text = start->text;
    const std::size_t run =
        !start->is_blank && start->indent <= MAX_INDENT && text.front() == fence_.character
            ? run_length(text, 0)
            : 0;
    if (run >= fence_.length && is_blank_line(text.substr(run))) {
      mode_ = Mode::Prose;
      in_paragraph_ = false;
    }
  }
  add_text(rest.substr(0, taken));
  at_line_start_ = complete;
  return taken;
}

std::size_t AnswerScanner::take_block(std::string_view rest) {
  const std::size_t end = find_text(rest, CLOSING, block_searched_);
  if (end == std::string_view::npos) {
    block_searched_ = saturating_sub(rest.size(), CLOSING.size() - 1);
    return 0;
  }
  found_.push_back({.text = std::string(rest.substr(0, end)), .is_block = true});
  mode_ = Mode::Prose;
  at_line_start_ = false;
  in_paragraph_ = true;
  return end + CLOSING.size();
}

void AnswerScanner::add_text(std::string_view text) {
  if (text.empty()) return;
  if (!found_.empty() && !found_.back().is_block) {
    found_.back().text += text;
  } else {
    found_.push_back({.text = std::string(text)});
  }
}

bool is_text_tool_call(JsonView element) {
  return !is_blank(element["name"].string().value_or(""));
}

std::optional<std::vector<TextToolCall>> read_text_tool_call_block(std::string_view block) {
  JsonDocument document;
  const auto calls = document.parse(trim(block));
  if (!calls || !calls->is_array()) return std::nullopt;
  std::vector<TextToolCall> read;
  for (const JsonView element : calls->elements()) {
    if (is_text_tool_call(element)) read.push_back(read_text_tool_call(element));
  }
  if (read.empty()) return std::nullopt;
  return read;
}

std::optional<TextToolCalls> extract_text_tool_calls(std::string_view text) {
  AnswerScanner scanner;
  const std::span<AnswerPiece> fed = scanner.feed(text);
  std::vector<AnswerPiece> pieces(std::make_move_iterator(fed.begin()),
                                  std::make_move_iterator(fed.end()));
  for (AnswerPiece& piece : scanner.finish()) pieces.push_back(std::move(piece));

  TextToolCalls found;
  std::string between;  // The text since the last block of calls.
  for (const AnswerPiece& piece : pieces) {
    if (!piece.is_block) {
      between += piece.text;
    } else if (auto calls = read_text_tool_call_block(piece.text)) {
      append_paragraph(found.outside_text, trim(between));
      between.clear();
      for (TextToolCall& call : *calls) found.calls.push_back(std::move(call));
    } else {
      between.append(OPENING).append(piece.text).append(piece.is_closed ? CLOSING : "");
    }
  }
  if (found.calls.empty()) return std::nullopt;
  append_paragraph(found.outside_text, trim(between));
  return found;
}

TextToolCall read_text_tool_call(JsonView element) {
  return {.id = std::optional<std::string>(element["id"].string()),
          .name = std::string(element["name"].string().value_or("")),
          .arguments = arguments_text(element["arguments"])};
}

std::string arguments_text(JsonView arguments) {
  return arguments.exists() ? text_or_json(arguments) : "{}";
}

}  // namespace zelvane::chat
