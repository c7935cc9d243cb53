/*
 * Passes the model's answer through a scanner, which cuts it into plain text and tool call blocks,
 * and hands both to one callback in the order they came. Plain text goes on unchanged, while a
 * block is rendered first. flush() must follow the last feed(), or what the scanner still holds is
 * never shown.
 */
#include "session/held_text.h"

#include "base/json.h"
#include "base/text.h"
#include "chat/text_tool_calls.h"

namespace zelvane::session {
namespace {

constexpr std::string_view OPENING = chat::TOOL_CALLS_START_MARKER;
constexpr std::string_view CLOSING = chat::TOOL_CALLS_END_MARKER;

// Gives "- name (id=x)" on one line, then the arguments as JSON, indented by two spaces. A missing
// id or missing arguments are left out.
std::string render_call(JsonView call) {
  std::string text = fmt::format("- {}", call["name"].text());
  if (const auto id = call["id"].text(); !id.empty()) text += fmt::format(" (id={})", id);
  text += '\n';
  if (const JsonView arguments = call["arguments"]; arguments.exists()) {
    const std::string pretty = dump_json_pretty(to_json(arguments));
    for (const auto line : split_lines(pretty)) text.append("  ").append(line).append("\n");
  }
  return text;
}

// A block that runs calls as the list of them; any other block as the model wrote it.
std::string render_block(const chat::AnswerPiece& block) {
  if (!chat::read_text_tool_call_block(block.text)) {
    // The scanner took the markers off, so they are put back; the closing one only if the model
    // wrote it.
    return fmt::format("{}{}{}", OPENING, block.text, block.is_closed ? CLOSING : "");
  }
  JsonDocument document;
  std::string body;
  for (const JsonView call : document.parse_or_missing(trim(block.text)).elements()) {
    // Elements of the array that are no calls are left out of the list.
    if (chat::is_text_tool_call(call)) body += render_call(call);
  }
  // The closing marker is written here even if the block was never closed.
  return fmt::format("{}\n{}{}", OPENING, body, CLOSING);
}

}  // namespace

void HeldText::feed(std::string_view piece) { show(scanner_.feed(piece)); }

void HeldText::flush() { show(scanner_.finish()); }

void HeldText::show(std::span<chat::AnswerPiece> pieces) const {
  for (chat::AnswerPiece& piece : pieces) {
    if (piece.is_block) {
      show_(render_block(piece));
    } else if (!piece.text.empty()) {
      show_(std::move(piece.text));
    }
  }
}

}  // namespace zelvane::session
