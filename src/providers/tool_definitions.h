#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "chat/chunk.h"
#include "providers/history_reading.h"
#include "providers/tool_schema.h"

namespace zelvane::providers {

// What turns the calls that a model makes of the tools, as one protocol offers them, back into
// calls of the tools. Immutable.
class CallReadBack {
 public:
  // What is done to the whole arguments of a call of one tool.
  struct ArgumentReading {
    PropertyKeys keys;             // Those offered in another form.
    std::optional<Json> declared;  // Where some values were offered as text: the tool's schema.
  };

  CallReadBack(std::map<std::string, std::string, std::less<>> tools_by_wire_name,
               std::map<std::string, ArgumentReading, std::less<>> readings)
      : tools_by_wire_name_(std::move(tools_by_wire_name)), readings_(std::move(readings)) {}

  // Where `piece` names a tool by another name than its own, its own.
  void rename(chat::ToolCallPiece& piece) const;
  // Whether the arguments of a call of `tool`, by its own name, are read back once they are whole.
  bool reads_arguments(std::string_view tool) const { return readings_.contains(tool); }
  // The whole `arguments` of a call of `tool` with the tool's own keys, and in the types that it
  // declares where the schema was offered with types turned into text.
  std::string arguments(std::string_view tool, std::string arguments) const;
  // Both, for a piece that holds a whole call.
  void apply(chat::ToolCallPiece& piece) const;

 private:
  std::map<std::string, std::string, std::less<>> tools_by_wire_name_;  // Those renamed alone.
  std::map<std::string, ArgumentReading, std::less<>> readings_;        // By the tool's own name.
};

// The property keys of each tool whose schema a protocol is offered with keys in another form.
using OfferedKeys = std::map<std::string, PropertyKeys, std::less<>>;

// `messages` with the arguments of each call of a tool in `keys` in the keys that its schema is
// offered by, as the history holds the tool's own. Only a message that changes is made anew.
chat::History with_offered_argument_keys(chat::HistoryView messages, const OfferedKeys& keys);

// The tools offered to the model, each as {"type": "function", "function": {...}}. Keep one for as
// long as the tools stay the same: it remembers their wire form. Thread-safe.
class ToolDefinitions {
 public:
  // Turns the array of definitions into what a protocol sends.
  using Encoder = Result<std::string> (*)(JsonView definitions);

  explicit ToolDefinitions(const std::vector<Json>& definitions);

  bool empty() const { return text_ == "[]"; }
  // The names of the functions on offer.
  const std::vector<std::string>& names() const { return names_; }
  // The definitions as a compact JSON array.
  const std::string& text() const { return text_; }
  // What `encode` makes of them, with each named as `wire_tool_names` offers it under `names`; it
  // runs only once for each encoder. The text lasts as long as this object.
  Result<std::string_view> encoded(Encoder encode, CallNameRule names) const;
  // How the calls of a protocol whose names follow `names` and whose schemas follow `schemas` are
  // read back; null where nothing is to be done. For Gemini, whose schema subset takes some
  // values as text alone, the arguments are read back by their declared types too.
  std::shared_ptr<const CallReadBack> read_back(CallNameRule names, SchemaRules schemas) const;
  // The tools whose property keys `schemas` offer in another form, by their own names.
  std::shared_ptr<const OfferedKeys> offered_keys(SchemaRules schemas) const;

 private:
  std::string text_;
  std::vector<std::string> names_;
  mutable std::mutex mutex_;
  mutable std::map<Encoder, std::string> encodings_;  // Guarded by mutex_.
  mutable std::map<std::pair<CallNameRule, SchemaRules>, std::shared_ptr<const CallReadBack>>
      read_backs_;                                                                  // Likewise.
  mutable std::map<SchemaRules, std::shared_ptr<const OfferedKeys>> offered_keys_;  // Likewise.
};

}  // namespace zelvane::providers
