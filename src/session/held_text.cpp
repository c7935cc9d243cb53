#include "session/held_text.h"

#include "base/json.h"
#include "base/saturating.h"
#include "base/text.h"
#include "base/utf8.h"
#include "chat/text_tool_calls.h"

namespace zelvane::session {
namespace {

constexpr std::string_view OPENING = chat::TOOL_CALLS_START_MARKER;
constexpr std::string_view CLOSING = chat::TOOL_CALLS_END_MARKER;

std::string render_call(JsonView call) {
  std::string text = fmt::format("- {}", call["name"].string().value_or("unknown"));
  if (const auto id = call["id"].text(); !id.empty()) text += fmt::format(" (id={})", id);
  text += '\n';
  if (const JsonView arguments = call["arguments"]; arguments.exists()) {
    const std::string pretty = dump_json_pretty(to_json(arguments));
    for (const auto line : split_lines(pretty)) text.append("  ").append(line).append("\n");
  }
  return text;
}

// The best that can be done for a block that is no list of calls.
std::string flatten(std::string_view block) {
  std::string text = join(split_words(block), "");
  text = replace_all(text, "},{", "},\n{");
  text = replace_all(text, "],", "],\n");
  return replace_all(text, "},", "},\n");
}

std::string render_block(std::string_view block) {
  JsonDocument document;
  const JsonView calls = document.parse_or_missing(trim(block));
  std::string body = calls.is_array() ? "" : flatten(block) + '\n';
  for (const JsonView call : calls.elements()) body += render_call(call);
  return fmt::format("{}\n{}{}", OPENING, body, CLOSING);
}

}  // namespace

void HeldText::feed(std::string_view piece) {
  // What is held has been searched, but for a marker that its last bytes may begin.
  std::size_t from = saturating_sub(held_.size(), CLOSING.size());
  held_ += piece;

  std::string_view rest = held_;
  for (;; from = 0) {
    const std::string_view marker = in_block_ ? CLOSING : OPENING;
    const std::size_t found = rest.find(marker, from);
    if (found == std::string_view::npos) break;
    release(rest.substr(0, found));
    rest.remove_prefix(found + marker.size());
    in_block_ = !in_block_;
  }
  if (!in_block_) {
    const auto certain = first_bytes(rest, saturating_sub(rest.size(), OPENING.size() - 1));
    release(certain);
    rest.remove_prefix(certain.size());
  }
  held_.erase(0, held_.size() - rest.size());
}

void HeldText::flush() {
  release(held_);
  held_.clear();
  in_block_ = false;
}

void HeldText::release(std::string_view text) const {
  if (in_block_) {
    show_(render_block(text));
  } else if (!text.empty()) {
    show_(std::string(text));
  }
}

}  // namespace zelvane::session
