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

namespace zelvane::providers {

// What turns the calls that a model makes of the tools, as one protocol offers them, back into
// calls of the tools. Immutable.
class CallReadBack {
 public:
  CallReadBack(std::map<std::string, std::string, std::less<>> tools_by_wire_name,
               std::map<std::string, Json, std::less<>> declared_parameters)
      : tools_by_wire_name_(std::move(tools_by_wire_name)),
        declared_parameters_(std::move(declared_parameters)) {}

  // Where `piece` names a tool by another name than its own, its own; and where its arguments are
  // whole and their tool's schema was offered with types turned into text, the arguments in the
  // types the tool declares.
  void apply(chat::ToolCallPiece& piece) const;

 private:
  std::map<std::string, std::string, std::less<>> tools_by_wire_name_;  // Those renamed alone.
  std::map<std::string, Json, std::less<>> declared_parameters_;        // By the tool's own name.
};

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
  // How the calls of a protocol whose names follow `names` are read back; null where nothing is to
  // be done. For Gemini, whose schema subset takes some values as text alone, the arguments are
  // read back by their declared types too.
  std::shared_ptr<const CallReadBack> read_back(CallNameRule names) const;

 private:
  std::string text_;
  std::vector<std::string> names_;
  mutable std::mutex mutex_;
  mutable std::map<Encoder, std::string> encodings_;  // Guarded by mutex_.
  mutable std::map<CallNameRule, std::shared_ptr<const CallReadBack>> read_backs_;  // Likewise.
};

}  // namespace zelvane::providers
