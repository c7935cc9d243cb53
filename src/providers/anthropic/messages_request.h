/*
 * Models the request body as records whose fields() tables give the JSON keys. Parts that repeat
 * from request to request, such as message blocks and the tool list, may be given either as
 * records or as JSON text written before, through OrWritten. Such text is only viewed, so its
 * owner must outlive the writing of the request. A member that is not listed in its fields() has
 * no key to be written under.
 */
#pragma once

#include "providers/anthropic/content_block.h"

// The body of a call to the Messages API. These records are only ever written.
namespace zelvane::providers::anthropic {

// The text goes out raw, with no check or escaping, so it must be one complete JSON value. A
// fragment or an empty view would spoil the whole request body.
struct BorrowedJson {
  std::string_view text;

  void write_json(JsonWriter& out) const { out.raw(text); }
};

// A `T`, or the JSON text of one that was written for an earlier request and outlives this one.
template <class T>
using OrWritten = std::variant<T, BorrowedJson>;

struct MessageParam {
  Role role = Role::User;
  // Each block chooses its form by itself, so a freshly built block with a cache mark can stand
  // beside borrowed ones in the same message.
  std::vector<OrWritten<ContentBlock>> content;

  static constexpr auto fields() {
    return std::tuple{field("role", &MessageParam::role), field("content", &MessageParam::content)};
  }
};

struct SystemBlock {
  // A plain field with a preset value, where block::Text has a TAG, because a system block is not
  // part of a variant that would need to tell kinds apart.
  std::string type = "text";
  std::string text;
  std::optional<CacheControl> cache_control;

  static constexpr auto fields() {
    return std::tuple{field("type", &SystemBlock::type), field("text", &SystemBlock::text),
                      field("cache_control", &SystemBlock::cache_control)};
  }
};

using SystemParam = std::variant<std::string, std::vector<SystemBlock>>;

struct ToolParam {
  std::string name;
  std::string description;
  // JSON text already, so a tool's schema needs no record of its own here.
  JsonText input_schema;
  std::optional<bool> disable_user_input;
  std::optional<std::vector<JsonText>> input_examples;
  std::optional<CacheControl> cache_control;

  static constexpr auto fields() {
    return std::tuple{field("name", &ToolParam::name),
                      field("description", &ToolParam::description),
                      field("input_schema", &ToolParam::input_schema),
                      field("disable_user_input", &ToolParam::disable_user_input),
                      field("input_examples", &ToolParam::input_examples),
                      field("cache_control", &ToolParam::cache_control)};
  }
};

// `name` means something only together with Type::Tool. Nothing in the record enforces that, so
// whoever sets one must set the other.
struct ToolChoice {
  enum class Type { Auto, Any, Tool, None };

  Type type = Type::Auto;
  std::optional<std::string> name;  // Of the tool, for Type::Tool.

  static constexpr auto fields() {
    return std::tuple{field("type", &ToolChoice::type), field("name", &ToolChoice::name)};
  }
};

// Found by the enumerator's position: Auto is "auto" and None is "none". A new enumerator needs
// its name at the same place.
constexpr auto enum_names(ToolChoice::Type) {
  return std::to_array<std::string_view>({"auto", "any", "tool", "none"});
}

// Starts out disabled with no budget. Enabling it takes both members, since the budget is not
// derived from anything here.
struct ThinkingConfig {
  enum class Type { Enabled, Disabled };

  Type type = Type::Disabled;
  std::optional<std::uint32_t> budget_tokens;  // For Type::Enabled.

  static constexpr auto fields() {
    return std::tuple{field("type", &ThinkingConfig::type),
                      field("budget_tokens", &ThinkingConfig::budget_tokens)};
  }
};

// Kept in the order of the enumerators, Enabled first, although Disabled is the default.
constexpr auto enum_names(ThinkingConfig::Type) {
  return std::to_array<std::string_view>({"enabled", "disabled"});
}

// Runs from high to low, so comparing the enumerators' values would rank High lowest.
enum class Effort { High, Medium, Low };

constexpr auto enum_names(Effort) {
  return std::to_array<std::string_view>({"high", "medium", "low"});
}

struct OutputConfig {
  std::optional<Effort> effort;

  static constexpr auto fields() { return std::tuple{field("effort", &OutputConfig::effort)}; }
};

struct MessagesRequest {
  std::string model;
  // The API demands this limit, hence it is not optional. The zero is only a starting value that
  // the caller has to replace.
  std::uint32_t max_tokens = 0;
  std::vector<MessageParam> messages;
  // Either one string or a list of blocks. Only the list can carry a cache mark, as a bare string
  // has no place for it.
  std::optional<SystemParam> system;
  // May hold the text that write_tool_params produced for an earlier request, which saves writing
  // the same tools again.
  std::optional<OrWritten<std::vector<ToolParam>>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<bool> disable_parallel_tool_use;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> top_k;
  std::optional<std::vector<std::string>> stop_sequences;
  std::optional<bool> stream;
  std::optional<OutputConfig> output_config;
  std::optional<ThinkingConfig> thinking;

  static constexpr auto fields() {
    using Self = MessagesRequest;
    return std::tuple{field("model", &Self::model),
                      field("max_tokens", &Self::max_tokens),
                      field("messages", &Self::messages),
                      field("system", &Self::system),
                      field("tools", &Self::tools),
                      field("tool_choice", &Self::tool_choice),
                      field("disable_parallel_tool_use", &Self::disable_parallel_tool_use),
                      field("temperature", &Self::temperature),
                      field("top_p", &Self::top_p),
                      field("top_k", &Self::top_k),
                      field("stop_sequences", &Self::stop_sequences),
                      field("stream", &Self::stream),
                      field("output_config", &Self::output_config),
                      field("thinking", &Self::thinking)};
  }
};

std::string write_messages_request(const MessagesRequest& request);
std::string write_content_block(const ContentBlock& block);
std::string write_tool_params(const std::vector<ToolParam>& tools);

}  // namespace zelvane::providers::anthropic
