#include "providers/tool_schema.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace zelvane::providers {
namespace {

// The keywords whose value is a schema, a list of schemas, or a map of names to schemas.
constexpr std::string_view SCHEMA_KEYWORDS[] = {"items",
                                                "additionalProperties",
                                                "additionalItems",
                                                "not",
                                                "if",
                                                "then",
                                                "else",
                                                "contains",
                                                "propertyNames",
                                                "unevaluatedItems",
                                                "unevaluatedProperties"};
constexpr std::string_view SCHEMA_LIST_KEYWORDS[] = {"anyOf", "oneOf", "allOf", "prefixItems"};
constexpr std::string_view SCHEMA_MAP_KEYWORDS[] = {"properties", "patternProperties", "$defs",
                                                    "definitions", "dependentSchemas"};

// What Gemini reads of a schema; it refuses any other field.
constexpr std::string_view GEMINI_KEYWORDS[] = {
    "type",      "format",    "title",      "description", "nullable",      "enum",
    "maxItems",  "minItems",  "properties", "required",    "minProperties", "maxProperties",
    "minLength", "maxLength", "pattern",    "example",     "anyOf",         "propertyOrdering",
    "default",   "items",     "minimum",    "maximum"};
constexpr std::string_view SILENTLY_DROPPED[] = {"$schema", "additionalProperties"};

class SchemaFixer {
 public:
  explicit SchemaFixer(SchemaRules rules) : rules_(rules) {}

  void fix(Json& schema, const std::string& path) {
    if (!schema.is_object()) return;
    if (rules_ == SchemaRules::Gemini) keep_gemini_keywords(schema, path);
    if (is_array_schema(schema) && !schema.contains("items")) {
      schema["items"] = Json::object();
      changes_.push_back(fmt::format("{}: an array without items now takes any items", path));
    }
    for (auto& [keyword, value] : schema.items()) {
      const std::string below = fmt::format("{}.{}", path, keyword);
      if (is_one_of(keyword, SCHEMA_KEYWORDS)) {
        fix(value, below);
      } else if (is_one_of(keyword, SCHEMA_LIST_KEYWORDS) && value.is_array()) {
        for (std::size_t index = 0; index < value.size(); ++index) {
          fix(value[index], fmt::format("{}[{}]", below, index));
        }
      } else if (is_one_of(keyword, SCHEMA_MAP_KEYWORDS) && value.is_object()) {
        for (auto& [name, each] : value.items()) fix(each, fmt::format("{}.{}", below, name));
      }
    }
  }

  const std::vector<std::string>& changes() const { return changes_; }

 private:
  static bool is_array_schema(const Json& schema) {
    const Json* type = find_member(schema, "type");
    if (!type) return false;
    if (type->is_array()) return std::ranges::find(*type, Json("array")) != type->end();
    return *type == "array";
  }

  void keep_gemini_keywords(Json& schema, const std::string& path) {
    // A list of types: the first that is not null, and `nullable` for a null among them.
    if (Json* type = &schema["type"]; type->is_array()) {
      const bool has_null = std::ranges::find(*type, Json("null")) != type->end();
      const auto first =
          std::ranges::find_if(*type, [](const Json& each) { return each != "null"; });
      Json one = first == type->end() ? Json("string") : *first;
      *type = std::move(one);
      if (has_null) schema["nullable"] = true;
      changes_.push_back(fmt::format("{}.type: a list of types became one", path));
    } else if (type->is_null()) {
      schema.erase("type");
    }
    for (auto member = schema.begin(); member != schema.end();) {
      const std::string keyword = member.key();
      if (is_one_of(keyword, GEMINI_KEYWORDS)) {
        ++member;
        continue;
      }
      if (!is_one_of(keyword, SILENTLY_DROPPED)) {
        changes_.push_back(
            fmt::format("{}.{}: left out, as Gemini does not take it", path, keyword));
      }
      member = schema.erase(member);
    }
  }

  SchemaRules rules_;
  std::vector<std::string> changes_;
};

}  // namespace

Json schema_for_protocol(std::string_view tool, const Json& schema, SchemaRules rules) {
  Json fixed = schema;
  SchemaFixer fixer(rules);
  fixer.fix(fixed, "parameters");
  for (const std::string& change : fixer.changes()) {
    log::warn("The schema of tool {} was changed for the provider: {}", tool, change);
  }
  return fixed;
}

}  // namespace zelvane::providers
