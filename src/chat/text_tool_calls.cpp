#include "chat/text_tool_calls.h"

#include "base/json_view.h"
#include "base/saturating.h"
#include "base/text.h"

namespace zelvane::chat {
namespace {

constexpr std::string_view OPENING = TOOL_CALLS_START_MARKER;
constexpr std::string_view CLOSING = TOOL_CALLS_END_MARKER;
// A fence may be indented by up to this many spaces.
constexpr std::size_t MAX_FENCE_INDENT = 3;
constexpr std::size_t MIN_FENCE_LENGTH = 3;

constexpr bool is_fence_character(char c) { return c == '`' || c == '~'; }

std::size_t run_length(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && text[end] == text[at]) ++end;
  return end - at;
}

std::size_t fence_indent(std::string_view line) {
  std::size_t indent = 0;
  while (indent < line.size() && indent < MAX_FENCE_INDENT && line[indent] == ' ') ++indent;
  return indent;
}

// Whether the start of a line, of which `line` is all that has come, may still open or close a
// fence: the line is unfinished, and the fence characters reach its end or are enough for one.
bool may_be_fence(std::string_view line) {
  if (line.find('\n') != std::string_view::npos) return false;
  const std::size_t indent = fence_indent(line);
  if (indent == line.size()) return true;
  if (!is_fence_character(line[indent])) return false;
  const std::size_t run = run_length(line, indent);
  return indent + run == line.size() || run >= MIN_FENCE_LENGTH;
}

// The fence that a whole line (without its line end) opens.
std::optional<std::pair<char, std::size_t>> opened_fence(std::string_view line) {
  const std::size_t indent = fence_indent(line);
  if (indent == line.size() || !is_fence_character(line[indent])) return std::nullopt;
  const std::size_t run = run_length(line, indent);
  if (run < MIN_FENCE_LENGTH) return std::nullopt;
  // A backtick fence's info text may hold no backtick, or the line would be a code span.
  if (line[indent] == '`' && line.find('`', indent + run) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{line[indent], run};
}

bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The line at the start of `text`, and whether it is complete.
std::pair<std::string_view, bool> first_line(std::string_view text) {
  const std::size_t end = text.find('\n');
  return end == std::string_view::npos ? std::pair{text, false}
                                       : std::pair{text.substr(0, end), true};
}

}  // namespace

std::vector<AnswerPiece> AnswerScanner::feed(std::string_view piece) {
  pending_ += piece;
  return scan(false);
}

std::vector<AnswerPiece> AnswerScanner::finish() {
  // Once finished, only an open block can be left over.
  std::vector<AnswerPiece> found = scan(true);
  if (mode_ == Mode::Block) {
    found.push_back({.text = std::move(pending_), .is_block = true, .is_closed = false});
  }
  *this = AnswerScanner();
  return found;
}

std::vector<AnswerPiece> AnswerScanner::scan(bool finished) {
  std::size_t at = 0;
  while (at < pending_.size()) {
    const std::string_view rest = std::string_view(pending_).substr(at);
    std::size_t taken = 0;
    const Mode mode = mode_;
    switch (mode_) {
      case Mode::Prose:
        taken = take_prose(rest, finished);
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
    if (taken == 0 && mode_ == mode) break;
    at += taken;
  }
  pending_.erase(0, at);
  return std::exchange(found_, {});
}

std::size_t AnswerScanner::take_prose(std::string_view rest, bool finished) {
  if (at_line_start_) {
    const auto [line, complete] = first_line(rest);
    if (!finished && may_be_fence(rest)) return 0;
    at_line_start_ = false;
    if (const auto fence = opened_fence(line)) {
      mode_ = Mode::Fence;
      fence_ = {fence->first, fence->second};
      const std::size_t taken = line.size() + (complete ? 1 : 0);
      add_text(rest.substr(0, taken));
      at_line_start_ = complete;
      return taken;
    }
  }
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '\n') {
      add_text(rest.substr(0, i + 1));
      at_line_start_ = true;
      return i + 1;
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
    if (c == '\n') {
      // A blank line or a fence ends the paragraph, and no span reaches past it.
      const std::string_view next = rest.substr(i + 1);
      const auto [line, complete] = first_line(next);
      if (!finished && !complete && may_be_fence(next)) return undecided(i);
      if ((complete || finished) && (is_blank_line(line) || opened_fence(line))) {
        return unclosed(i);
      }
    }
    ++i;
  }
  return finished ? unclosed(rest.size()) : undecided(rest.size());
}

std::size_t AnswerScanner::take_fenced_line(std::string_view rest, bool finished) {
  const auto [line, complete] = first_line(rest);
  const std::size_t taken = line.size() + (complete ? 1 : 0);
  if (at_line_start_) {
    if (!finished && may_be_fence(rest)) return 0;
    const std::size_t indent = fence_indent(line);
    const std::size_t run =
        indent < line.size() && line[indent] == fence_.character ? run_length(line, indent) : 0;
    if (run >= fence_.length && is_blank_line(line.substr(indent + run))) mode_ = Mode::Prose;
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

std::optional<std::vector<TextToolCall>> read_text_tool_call_block(std::string_view block) {
  JsonDocument document;
  const auto calls = document.parse(trim(block));
  if (!calls || !calls->is_array()) return std::nullopt;
  std::vector<TextToolCall> read;
  for (const JsonView element : calls->elements()) read.push_back(read_text_tool_call(element));
  return read;
}

std::optional<TextToolCalls> extract_text_tool_calls(std::string_view text) {
  AnswerScanner scanner;
  std::vector<AnswerPiece> pieces = scanner.feed(text);
  for (AnswerPiece& piece : scanner.finish()) pieces.push_back(std::move(piece));

  TextToolCalls found;
  bool has_calls = false;
  std::string between;  // The text since the last block of calls.
  for (const AnswerPiece& piece : pieces) {
    if (!piece.is_block) {
      between += piece.text;
    } else if (auto calls = read_text_tool_call_block(piece.text)) {
      has_calls = true;
      append_paragraph(found.outside_text, trim(between));
      between.clear();
      for (TextToolCall& call : *calls) found.calls.push_back(std::move(call));
    } else {
      between.append(OPENING).append(piece.text).append(piece.is_closed ? CLOSING : "");
    }
  }
  if (!has_calls) return std::nullopt;
  append_paragraph(found.outside_text, trim(between));
  return found;
}

TextToolCall read_text_tool_call(JsonView element) {
  return {.id = std::optional<std::string>(element["id"].string()),
          .name = std::string(element["name"].string().value_or("unknown")),
          .arguments = arguments_text(element["arguments"])};
}

std::string arguments_text(JsonView arguments) {
  return arguments.exists() ? text_or_json(arguments) : "{}";
}

}  // namespace zelvane::chat
