/*
 * Turns a chat history into the alternating user and assistant messages of the Messages API. The
 * history is first prepared for the wire, then each message becomes content blocks, and neighbours
 * on the same side are merged into one message. The blocks are written to JSON once and kept in
 * the message's memo, from which later requests borrow them. The one exception is the user message
 * that carries the cache mark, which is built anew for each request.
 */
#include "providers/anthropic/history.h"

#include "base/text.h"
#include "providers/history_reading.h"
#include "providers/tool_result_text.h"

namespace zelvane::providers::anthropic {
namespace {

using chat::MessageRole;
using chat::OpenAiMessage;

// The protocol takes back only thinking that it has signed, so reasoning travels as tagged text.
std::string message_text(const OpenAiMessage& message) {
  // Reasoning that is present but empty still gets its tags, since only its presence is tested.
  if (!message.reasoning_content) return message.content;
  return fmt::format("<thought>\n{}\n</thought>\n\n{}", *message.reasoning_content,
                     message.content);
}

// Providers refuse a message without content.
std::string or_placeholder(std::string text) {
  return is_blank(text) ? "(empty)" : std::move(text);
}

std::string summarize_tool_result(JsonView result) {
  return cap_tool_text(tool_result_text(result, WithoutOutput::ResultAsJson));
}

// The result is an error only where "success" reads as false; a result that does not say counts as
// no error.
block::ToolResult result_block(std::string call_id, JsonView result) {
  return {std::move(call_id), summarize_tool_result(result), result["success"].boolean() == false};
}

// A text that parses as JSON is summarized as a tool result, while other text is passed on as it
// stands, capped and not marked as an error. A message without a call id goes out under "unknown".
ContentBlock tool_block(const OpenAiMessage& message) {
  std::string call_id = message.tool_call_id.value_or("unknown");
  std::string text = message_text(message);
  JsonDocument document;
  if (const auto result = document.parse(text)) return result_block(std::move(call_id), *result);
  return block::ToolResult{std::move(call_id), cap_tool_text(std::move(text)), false};
}

// A user message may carry a tool result marked with its call id. It then becomes a ToolResult
// block, and `cache_control` is dropped, because that record has no place for it.
ContentBlock user_block(const OpenAiMessage& message, std::optional<CacheControl> cache_control) {
  std::string text = or_placeholder(message_text(message));
  // Declared outside the condition because the extracted result is a view that needs its document
  // while result_block reads it.
  JsonDocument document;
  if (auto marked = extract_tool_call_id(text, document)) {
    return result_block(std::move(marked->call_id), marked->result);
  }
  return block::Text{std::move(text), cache_control};
}

std::vector<ContentBlock> assistant_blocks(const OpenAiMessage& message) {
  std::string text = message_text(message);
  // With calls present a blank text needs no placeholder, as the calls are content enough: one
  // call and no text give a single ToolUse block.
  if (message.calls().empty()) text = or_placeholder(std::move(text));
  AssistantTurn turn = read_assistant_turn(message, std::move(text));

  std::vector<ContentBlock> blocks;
  if (!is_blank(turn.text)) blocks.emplace_back(block::Text{std::move(turn.text)});
  for (ReplayedCall& call : turn.calls) {
    blocks.emplace_back(
        block::ToolUse{std::move(call.id), std::move(call.name), {std::move(call.arguments)}});
  }
  // A block of calls written as text may hold none, and leave nothing around it either.
  if (blocks.empty()) blocks.emplace_back(block::Text{or_placeholder("")});
  return blocks;
}

std::vector<ContentBlock> to_blocks(const OpenAiMessage& message) {
  if (message.role == MessageRole::Assistant) return assistant_blocks(message);
  return {message.role == MessageRole::Tool ? tool_block(message)
                                            : user_block(message, std::nullopt)};
}

// The blocks of a message as JSON text, kept with the message for every later request.
struct WrittenBlocks {
  // The texts are reused by every later request, so they may depend on the message alone. Anything
  // that varies by request, such as the cache mark, must stay out of to_blocks.
  explicit WrittenBlocks(const OpenAiMessage& message) {
    for (const ContentBlock& block : to_blocks(message)) {
      texts.push_back(write_content_block(block));
    }
  }

  std::vector<std::string> texts;
};

// The result points into `messages` itself, so that the caller can recognize the message by its
// address. It is null when there is neither a user nor a tool message.
const chat::MessagePtr* last_on_user_side(chat::HistoryView messages) {
  for (auto each = messages.rbegin(); each != messages.rend(); ++each) {
    const MessageRole role = (*each)->role;
    if (role == MessageRole::User || role == MessageRole::Tool) return &*each;
  }
  return nullptr;
}

}  // namespace

std::vector<MessageParam> to_anthropic_history(chat::HistoryView history,
                                               std::span<const std::string> tool_names,
                                               std::shared_ptr<const OfferedKeys> keys,
                                               bool prompt_caching) {
  // Must stay alive and unchanged through the loop, because last_from_user points to one of its
  // elements.
  const chat::History messages =
      paired_for_wire(keys ? with_offered_argument_keys(history, *keys)
                           : chat::History(history.begin(), history.end()),
                      CallNameRule::Plain, tool_names);
  const chat::MessagePtr* const last_from_user = last_on_user_side(messages);
  std::vector<MessageParam> converted;
  for (const chat::MessagePtr& message : messages) {
    if (message->role == MessageRole::System) continue;
    const Role role = message->role == MessageRole::Assistant ? Role::Assistant : Role::User;
    // The first message has to be the user's. If the history opens with the assistant, a fixed
    // user text is put before it, and it takes the cache mark when no user or tool message exists
    // to carry it.
    if (converted.empty() && role == Role::Assistant) {
      block::Text opening{std::string(OPENING_USER_TEXT)};
      if (prompt_caching && !last_from_user) opening.cache_control.emplace();
      converted.push_back({Role::User, {ContentBlock(std::move(opening))}});
    }
    // Joins neighbours of one role: an assistant message followed by two tool results and a user
    // text yields one assistant message and one user message of three blocks.
    if (converted.empty() || converted.back().role != role) converted.push_back({role});

    auto& content = converted.back().content;
    // Compares addresses, not contents, so two equal messages are not both marked. When a tool
    // result comes last on the user's side, no message is marked. The marked block bypasses the
    // memo, since by the next request another message may be the last.
    if (prompt_caching && &message == last_from_user && message->role == MessageRole::User) {
      content.emplace_back(user_block(*message, CacheControl{}));
    } else {
      for (const std::string& text : message->memo<WrittenBlocks>().texts) {
        // Only a view of the memo's text, so the converted messages are usable no longer than the
        // memo lives.
        content.emplace_back(BorrowedJson{text});
      }
    }
  }
  return converted;
}

}  // namespace zelvane::providers::anthropic
