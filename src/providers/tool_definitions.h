#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "base/result.h"

namespace zelvane::providers {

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
  // What `encode` makes of them; it runs only once. The text lasts as long as this object.
  Result<std::string_view> encoded(Encoder encode) const;

 private:
  std::string text_;
  std::vector<std::string> names_;
  mutable std::mutex mutex_;
  mutable std::map<Encoder, std::string> encodings_;  // Guarded by mutex_.
};

}  // namespace zelvane::providers
