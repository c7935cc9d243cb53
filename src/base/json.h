#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "base/json_view.h"
#include "base/result.h"

// `Json` is the tree for free-form values; its objects keep their keys in byte order. Parse and
// print it only through these functions: the library's own throw, recurse without bound, and
// quote their input in errors.
namespace zelvane::inline base {

// Errors are those of JsonDocument::parse. A repeated key keeps its last value.
Result<Json> parse_json(std::string_view text);
// A copy of the viewed value; null for a missing one.
Json to_json(JsonView value);

std::string dump_json(const Json& value);
// With two spaces a level and no final line feed.
std::string dump_json_pretty(const Json& value);

// Lenient access: nothing unless `object` is an object with such a member.
const Json* find_member(const Json& object, std::string_view key);
const std::string* find_string(const Json& object, std::string_view key);

}  // namespace zelvane::inline base
