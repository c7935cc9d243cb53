/*
 * Turns a conversation into plain text for two kinds of reader. render_events sends each message
 * it keeps through event_text, which picks the layout by role and shortens long texts with excerpt
 * or tool_digest; render_messages_for_compaction leaves the texts whole until a single cut at the
 * end. excerpt hands back a short text unscrubbed, and call_line adds a tool's name as it stands,
 * so both renderers have to scrub what they have put together.
 */
#include "agent/transcript.h"

#include "base/record.h"
#include "base/secrets.h"
#include "base/text.h"
#include "base/utf8.h"
#include "chat/text_tool_calls.h"
#include "providers/tool_result_text.h"

namespace zelvane::agent {
namespace {

using chat::MessageRole;

// The limits count bytes, not characters. The first three hold for one text each, the last for a
// whole rendering.
constexpr std::size_t MAX_TEXT_BYTES = 800;
constexpr std::size_t MAX_RESULT_BYTES = 600;
constexpr std::size_t MAX_DETAIL_BYTES = 400;
constexpr std::size_t MAX_LOGGED_BYTES = 50'000;

// The start of the text, scrubbed whole before it is cut, as a cut leaves of a secret what is no
// longer known by its shape.
std::string excerpt(std::string_view text, std::size_t max_bytes) {
  text = trim(text);
  if (text.size() <= max_bytes) return std::string(text);
  return std::string(first_bytes(scrubbed_head(text, max_bytes), max_bytes));
}

// The mark is added after the cut, so a shortened result can be up to three bytes longer than
// max_bytes, the size of the ellipsis in UTF-8.
std::string scrub_and_cut(std::string_view text, std::size_t max_bytes) {
  std::string scrubbed = scrub_secrets(text);
  if (scrubbed.size() <= max_bytes) return scrubbed;
  return fmt::format("{}…", first_bytes(scrubbed, max_bytes));
}

std::string result_detail(JsonView result) {
  // A summary wins over the sizes. Without one, 12 bytes of stdout and no stderr give "stdout=12B
  // stderr=0B"; no output at all gives an empty text, and tool_digest then leaves out the dash.
  if (const auto summary = result["response_summary"].string()) return std::string(*summary);
  const std::size_t output = result["stdout"].text().size();
  const std::size_t errors = result["stderr"].text().size();
  return output + errors == 0 ? "" : fmt::format("stdout={}B stderr={}B", output, errors);
}

// Like "core_view src/main.cpp ok - 120 lines".
std::string tool_digest(std::string_view content, std::size_t max_bytes) {
  JsonDocument document;
  const JsonView result = document.parse_or_missing(content);
  std::string digest = providers::tool_result_headline(result);
  if (const auto detail = result_detail(result); !detail.empty()) digest += " - " + detail;
  return scrub_and_cut(digest, max_bytes);
}

// Brings its own leading line break, so event_text can append it unconditionally: without
// reasoning it adds nothing, not even an empty line.
std::string thinking_line(const chat::OpenAiMessage& message) {
  if (!message.reasoning_content) return {};
  return fmt::format("\n   THINKING: {}", excerpt(*message.reasoning_content, MAX_DETAIL_BYTES));
}

std::string call_line(std::string_view name, std::string_view arguments) {
  return fmt::format("\n   TOOL_CALL: {} {}", trim(name), excerpt(arguments, MAX_DETAIL_BYTES));
}

std::string native_call_lines(std::span<const chat::OpenAiToolCall> calls) {
  std::string lines;
  for (const chat::OpenAiToolCall& call : calls) {
    lines += call_line(call.name, write_json_text(call.arguments));
  }
  return lines;
}

std::string written_call_lines(std::span<const chat::TextToolCall> calls) {
  std::string lines;
  for (const chat::TextToolCall& call : calls) lines += call_line(call.name, call.arguments);
  return lines;
}

std::string event_text(const chat::OpenAiMessage& message, std::size_t max_digest_bytes) {
  const std::string thinking = thinking_line(message);
  std::string_view text = message.content;
  if (message.role == MessageRole::Tool) {
    // Two limits apply in turn, the caller's and then MAX_RESULT_BYTES: a max_digest_bytes of 1000
    // still leaves at most 600 bytes here.
    return fmt::format("TOOL_RESULT: {}{}",
                       excerpt(tool_digest(text, max_digest_bytes), MAX_RESULT_BYTES), thinking);
  }
  if (message.role == MessageRole::Assistant) {
    // A block that the model only quoted, in code, is part of what it said.
    const auto written =
        message.tool_calls ? std::nullopt : chat::extract_text_tool_calls(message.content);
    // The calls get TOOL_CALL lines of their own, so the text keeps only what stands outside them.
    // A message with native tool_calls is not searched for written ones.
    if (written) text = written->outside_text;
    const std::string calls =
        written ? written_call_lines(written->calls) : native_call_lines(message.calls());
    return fmt::format("ASSISTANT: {}{}{}", excerpt(text, MAX_TEXT_BYTES), thinking, calls);
  }
  return fmt::format("USER: {}{}", excerpt(text, MAX_TEXT_BYTES), thinking);
}

}  // namespace

std::string render_events(chat::HistoryView conversation, std::size_t max_digest_bytes) {
  std::vector<std::string> events;
  for (const chat::MessagePtr& message : conversation) {
    // A blank user message uses up no number, as numbers follow the entries kept: if the second of
    // three messages is skipped, the third becomes 2. Blank messages of other roles stay, since an
    // assistant's may consist of calls alone.
    if (message->role == MessageRole::User && is_blank(message->content)) continue;
    events.push_back(scrub_secrets(
        fmt::format("{}. {}", events.size() + 1, event_text(*message, max_digest_bytes))));
  }
  return join(events, "\n");
}

std::string render_messages_for_compaction(chat::HistoryView messages) {
  std::string text;
  std::size_t number = 0;
  for (const chat::MessagePtr& message : messages) {
    // Here blank messages are numbered too, so a number is the message's position in the history,
    // counted from 1.
    append_paragraph(text, fmt::format("[{}] {}\n", ++number, name_of(message->role)));
    text += trim(message->content);
    if (const auto& reasoning = message->reasoning_content; reasoning && !is_blank(*reasoning)) {
      text += fmt::format("\n\n<thinking>\n{}\n</thinking>", trim(*reasoning));
    }
  }
  return scrub_and_cut(text, MAX_LOGGED_BYTES);
}

}  // namespace zelvane::agent
