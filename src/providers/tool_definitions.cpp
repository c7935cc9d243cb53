#include "providers/tool_definitions.h"

#include "base/json.h"
#include "base/record.h"

namespace zelvane::providers {

ToolDefinitions::ToolDefinitions(const std::vector<Json>& definitions)
    : text_(write_json_text(definitions)) {
  for (const Json& definition : definitions) {
    const Json* function = find_member(definition, "function");
    const std::string* name = function ? find_string(*function, "name") : nullptr;
    if (name) names_.push_back(*name);
  }
}

Result<std::string_view> ToolDefinitions::encoded(Encoder encode) const {
  const std::lock_guard lock(mutex_);
  auto found = encodings_.find(encode);
  if (found == encodings_.end()) {
    JsonDocument document;
    TRY(const JsonView definitions, document.parse(text_).wrapped("Failed to read the tools"));
    TRY(std::string encoding, encode(definitions));
    found = encodings_.emplace(encode, std::move(encoding)).first;
  }
  return std::string_view(found->second);
}

}  // namespace zelvane::providers
