#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"

// Some models write their tool calls into the answer, as a JSON array between two markers, instead
// of using the protocol's own field. Nothing here fails: odd input gives nothing, or defaults.
namespace zelvane::chat {

inline constexpr std::string_view TOOL_CALLS_START_MARKER = "<agent_tool_calls_json>";
inline constexpr std::string_view TOOL_CALLS_END_MARKER = "</agent_tool_calls_json>";

struct TextToolCall {
  std::optional<std::string> id;
  std::string name;       // Empty when the element has none.
  std::string arguments;  // See `arguments_text`.

  bool operator==(const TextToolCall&) const = default;
};

// A stretch of an answer: prose, or what stood between the two markers of a block.
struct AnswerPiece {
  std::string text;
  bool is_block = false;
  bool is_closed = true;  // For a block: whether its end marker came.

  bool operator==(const AnswerPiece&) const = default;
};

// Cuts an answer into prose and marked blocks, as it streams. A marker in code is prose, as a
// Markdown reader would show it, since models quote the format to explain it: in a fenced code
// block (``` or ~~~, also inside block quotes and list items, indented by their container) or in an
// inline code span (a backtick escaped with `\` opens none). Bytes whose kind depends on what
// follows (the start of a line, a fence's line, a code span not yet closed, the start of a marker)
// are held until they are decided or `finish` is called, so that any cut into pieces reads alike.
// What either call gives stays the scanner's, valid until its next call; the caller may move the
// texts out. Not thread-safe: one belongs to one answer.
class AnswerScanner {
 public:
  std::span<AnswerPiece> feed(std::string_view piece);
  // Gives what is held, a block without its end marker included, and starts afresh.
  std::span<AnswerPiece> finish();

  // A block quote, or a list item with the columns by which its lines are indented.
  struct Container {
    bool is_quote = false;
    std::size_t width = 0;
  };

 private:
  enum class Mode { Prose, Fence, Span, Block };
  struct Fence {
    char character = '`';
    std::size_t length = 0;
    std::size_t depth = 0;  // The containers it stands in.
  };
  // A code span that may not close.
  struct Span {
    std::size_t length = 0;    // Of its opening run.
    std::size_t searched = 0;  // How much of what is held holds no end of the span.
  };

  // Reads what it can of `text`, and gives how much of it that was.
  std::size_t scan(std::string_view text, bool finished);
  // Each takes what it can decide from the start of `rest`, and returns its length; 0 means that
  // it must see more, unless the mode changed.
  std::size_t take_line_start(std::string_view rest, bool finished);
  std::size_t take_prose(std::string_view rest, bool finished);
  std::size_t take_fenced_line(std::string_view rest, bool finished);
  std::size_t take_block(std::string_view rest);
  std::size_t take_code_span(std::string_view rest, bool finished);
  std::size_t take_span_text(std::string_view rest, bool finished);
  void add_text(std::string_view text);

  std::string pending_;
  std::vector<AnswerPiece> found_;
  Mode mode_ = Mode::Prose;
  Fence fence_;
  Span span_;
  std::vector<Container> containers_;  // Those open, outermost first.
  bool at_line_start_ = true;
  bool in_paragraph_ = false;       // The last line read was one of a paragraph.
  std::size_t block_searched_ = 0;  // How much of an open block holds no end marker.
};

struct TextToolCalls {
  std::string outside_text;         // What stood around the blocks of calls, joined by empty lines.
  std::vector<TextToolCall> calls;  // Those of every block, in order; never empty.
};

// Whether an element of a block is a call that runs: one with a name.
bool is_text_tool_call(JsonView element);

// The calls that a marked block runs, when it holds one JSON array with at least one of them.
std::optional<std::vector<TextToolCall>> read_text_tool_call_block(std::string_view block);

// Reads every marked block outside code, the last of which may lack its end marker. A block that
// runs nothing (no JSON array, `[]`, calls without a name) stays in the text as it was written.
// Nothing when no block runs a call.
std::optional<TextToolCalls> extract_text_tool_calls(std::string_view text);

TextToolCall read_text_tool_call(JsonView element);

// A call's arguments as JSON text: a string's content unchanged, any other value in compact form,
// and "{}" for a missing one.
std::string arguments_text(JsonView arguments);

}  // namespace zelvane::chat
