/*
 * Describes the blocks a message is made of as plain records that serve both for writing requests
 * and for reading replies. Each record carries a TAG, the word that tells its kind from the others
 * in JSON, and a fields() table that ties each JSON key to a member; required() marks a member
 * that a block being read must have. ContentBlock joins the records into one variant, so a new
 * kind needs its record, its TAG and a place in that variant. History conversion builds these
 * blocks and reply conversion takes them apart.
 */
#pragma once

#include <vector>

#include "providers/anthropic/block_details.h"

// What the messages of the Messages API are made of, in both directions.
namespace zelvane::providers::anthropic {

// There is no system role here: to_anthropic_history skips system messages, and results of tools
// travel under User.
enum class Role { User, Assistant };

// The names stand in the order of the enumerators, so the two lists must be changed together.
constexpr auto enum_names(Role) { return std::to_array<std::string_view>({"user", "assistant"}); }

namespace block {

// The history code fills this record by position, text first and then the cache mark, so a
// reordering of members must be carried over there.
struct Text {
  std::string text;
  std::optional<CacheControl> cache_control;
  std::optional<std::vector<Citation>> citations;

  static constexpr std::string_view TAG = "text";
  static constexpr auto fields() {
    return std::tuple{field("text", &Text::text).required(),
                      field("cache_control", &Text::cache_control),
                      field("citations", &Text::citations)};
  }
};

struct Image {
  ImageSource source;
  std::optional<CacheControl> cache_control;

  static constexpr std::string_view TAG = "image";
  static constexpr auto fields() {
    return std::tuple{field("source", &Image::source).required(),
                      field("cache_control", &Image::cache_control)};
  }
};

struct Document {
  DocumentSource source;
  std::optional<std::string> title;
  std::optional<std::string> context;
  std::optional<CitationConfig> citations;
  std::optional<CacheControl> cache_control;

  static constexpr std::string_view TAG = "document";
  static constexpr auto fields() {
    return std::tuple{field("source", &Document::source).required(),
                      field("title", &Document::title), field("context", &Document::context),
                      field("citations", &Document::citations),
                      field("cache_control", &Document::cache_control)};
  }
};

// Nothing is required: a call that lacks a member is still worth handing on.
struct ToolUse {
  std::string id;
  std::optional<std::string> name;
  // Arguments are held as JSON text and not as a parsed value, so they pass from the chat message
  // to the wire and back without a record for each tool.
  JsonText input;
  std::optional<CacheControl> cache_control;

  static constexpr std::string_view TAG = "tool_use";
  static constexpr auto fields() {
    return std::tuple{field("id", &ToolUse::id), field("name", &ToolUse::name),
                      field("input", &ToolUse::input),
                      field("cache_control", &ToolUse::cache_control)};
  }
};

// Travels in a message of the user's side and answers the ToolUse whose id equals tool_use_id.
// Without that id the result could not be matched to its call, hence it is required.
struct ToolResult {
  std::string tool_use_id;
  std::optional<std::string> content;
  std::optional<bool> is_error;

  static constexpr std::string_view TAG = "tool_result";
  static constexpr auto fields() {
    return std::tuple{field("tool_use_id", &ToolResult::tool_use_id).required(),
                      field("content", &ToolResult::content),
                      field("is_error", &ToolResult::is_error)};
  }
};

struct Thinking {
  std::string thinking;
  // Replies may bring a signature, but no Thinking block is built from history: earlier reasoning
  // goes back as tagged text instead.
  std::optional<std::string> signature;

  static constexpr std::string_view TAG = "thinking";
  static constexpr auto fields() {
    return std::tuple{field("thinking", &Thinking::thinking).required(),
                      field("signature", &Thinking::signature)};
  }
};

struct RedactedThinking {
  std::string data;

  static constexpr std::string_view TAG = "redacted_thinking";
  static constexpr auto fields() {
    return std::tuple{field("data", &RedactedThinking::data).required()};
  }
};

struct SearchResult {
  std::string source;
  std::string title;
  // A list of TextBlock and not of ContentBlock, so the variant below does not have to contain
  // itself.
  std::vector<TextBlock> content;
  std::optional<CitationConfig> citations;
  std::optional<CacheControl> cache_control;

  static constexpr std::string_view TAG = "search_result";
  static constexpr auto fields() {
    return std::tuple{field("source", &SearchResult::source).required(),
                      field("title", &SearchResult::title).required(),
                      field("content", &SearchResult::content).required(),
                      field("citations", &SearchResult::citations),
                      field("cache_control", &SearchResult::cache_control)};
  }
};

}  // namespace block

using ContentBlock =
    std::variant<block::Text, block::Image, block::Document, block::ToolUse, block::ToolResult,
                 block::Thinking, block::RedactedThinking, block::SearchResult>;

}  // namespace zelvane::providers::anthropic
