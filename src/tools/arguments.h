#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/record.h"

// Reads the arguments that a model wrote, which are often not quite JSON, into a request record.
namespace zelvane::tools {

// For `field(...).read_with(...)`: numbers and flags that may also be written as text.
Result<std::uint64_t> read_count(JsonView value);
Result<std::optional<std::uint64_t>> read_optional_count(JsonView value);
Result<bool> read_flag(JsonView value);

// Parses `arguments`, forgiving a code fence, raw control characters in strings, trailing commas
// and missing closing brackets.
Result<JsonView> parse_repairing(JsonDocument& document, std::string_view arguments);

template <class Request>
Result<Request> parse_tool_args(std::string_view arguments) {
  JsonDocument document;
  TRY(const JsonView root, parse_repairing(document, arguments));
  auto request = read_value<Request>(root);
  // A record refuses a repeated key, but here its last value counts, and a dump keeps only that.
  if (!request) request = read_json_text<Request>(root.dump());
  return std::move(request).wrapped("Failed to deserialize tool arguments");
}

}  // namespace zelvane::tools
