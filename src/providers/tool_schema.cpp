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

// The formats that Gemini takes, by the type they qualify.
constexpr std::string_view GEMINI_STRING_FORMATS[] = {"enum", "date-time"};
constexpr std::string_view GEMINI_INTEGER_FORMATS[] = {"int32", "int64"};
constexpr std::string_view GEMINI_NUMBER_FORMATS[] = {"float", "double"};

// The keywords that combine whole schemas, which the Messages API refuses at the top.
constexpr std::string_view COMBINING_KEYWORDS[] = {"allOf", "anyOf", "oneOf"};

// Adds a sentence to the description of `schema`, which the model reads with it.
void describe(Json& schema, std::string_view sentence) {
  Json& description = schema["description"];
  std::string text = description.is_string() ? description.get<std::string>() : std::string();
  append_paragraph(text, sentence);
  description = std::move(text);
}

std::string_view declared_type(const Json& schema) {
  const Json* type = find_member(schema, "type");
  if (!type) return {};
  if (type->is_string()) return type->get_ref<const std::string&>();
  if (type->is_array()) {
    for (const Json& each : *type) {
      if (each.is_string() && each != "null") return each.get_ref<const std::string&>();
    }
  }
  return {};
}

bool is_gemini_format(std::string_view type, std::string_view format) {
  if (type == "integer") return is_one_of(format, GEMINI_INTEGER_FORMATS);
  if (type == "number") return is_one_of(format, GEMINI_NUMBER_FORMATS);
  return is_one_of(format, GEMINI_STRING_FORMATS);
}

// The text by which an enum's value is offered where only strings are taken.
std::string enum_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : dump_json(value);
}

class SchemaFixer {
 public:
  explicit SchemaFixer(SchemaRules rules) : rules_(rules) {}

  void fix(Json& schema, const std::string& path) {
    if (!schema.is_object()) return;
    if (rules_ == SchemaRules::Gemini) {
      keep_gemini_keywords(schema, path);
      keep_gemini_values(schema, path);
    }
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
    // What else the schema says is told to the model in words.
    std::vector<std::string> told;
    for (auto member = schema.begin(); member != schema.end();) {
      const std::string keyword = member.key();
      if (is_one_of(keyword, GEMINI_KEYWORDS)) {
        ++member;
        continue;
      }
      if (!is_one_of(keyword, SILENTLY_DROPPED)) {
        told.push_back(fmt::format("{} {}", keyword, dump_json(member.value())));
        changes_.push_back(fmt::format("{}.{}: told in the description", path, keyword));
      }
      member = schema.erase(member);
    }
    if (!told.empty()) {
      describe(schema, fmt::format("Further rules of the schema: {}.", join(told, "; ")));
    }
  }

  // Gemini takes few formats, and an enum of strings alone. What it does not take is told in the
  // description; an enum of other values is offered as their texts, which the arguments are read
  // back from (`read_back_declared_types`).
  void keep_gemini_values(Json& schema, const std::string& path) {
    const std::string type(declared_type(schema));
    if (const std::string* format = find_string(schema, "format");
        format && !is_gemini_format(type, *format)) {
      const std::string sentence = fmt::format("Format: {}.", *format);
      schema.erase("format");
      describe(schema, sentence);
      changes_.push_back(fmt::format("{}.format: told in the description", path));
    } else if (find_member(schema, "format") && !format) {
      schema.erase("format");
      changes_.push_back(fmt::format("{}.format: left out, as it is no text", path));
    }
    const Json* values = find_member(schema, "enum");
    if (!values) return;
    if (values->is_array() &&
        std::ranges::all_of(*values, [](const Json& each) { return each.is_string(); })) {
      return;
    }
    std::vector<std::string> texts;
    if (values->is_array()) std::ranges::transform(*values, std::back_inserter(texts), enum_text);
    std::vector<std::string> sorted = texts;
    std::ranges::sort(sorted);
    const bool distinct = std::ranges::adjacent_find(sorted) == sorted.end();
    if (!texts.empty() && distinct) {
      schema["enum"] = texts;
      if (type != "string") {
        describe(schema, fmt::format("Given as text; the value is of type {}.",
                                     type.empty() ? "any" : type));
        schema["type"] = "string";
        schema.erase("format");
      }
      changes_.push_back(fmt::format("{}.enum: its values are offered as text", path));
    } else {
      const std::string sentence = fmt::format("One of: {}.", join(texts, ", "));
      schema.erase("enum");
      describe(schema, sentence);
      changes_.push_back(fmt::format("{}.enum: told in the description", path));
    }
  }

  SchemaRules rules_;
  std::vector<std::string> changes_;
};

// Merges the object schemas that `keyword` combines at the top of `schema` into it. For allOf a
// property is required where any part requires it; for anyOf and oneOf where every alternative
// does. The combination itself is told in the description.
void merge_combined(Json& schema, std::string_view keyword, std::vector<std::string>& changes) {
  const auto found = schema.find(keyword);
  if (found == schema.end()) return;
  const Json parts = std::move(*found);
  schema.erase(found);
  const bool all = keyword == "allOf";
  Json& properties = schema["properties"];
  if (!properties.is_object()) properties = Json::object();
  std::vector<std::string> required;
  if (const Json* listed = find_member(schema, "required"); listed && listed->is_array()) {
    for (const Json& name : *listed) {
      if (name.is_string()) required.push_back(name.get<std::string>());
    }
  }
  std::optional<std::vector<std::string>> required_by_every;
  std::vector<std::string> described;
  for (const Json& part : parts.is_array() ? parts : Json::array()) {
    described.push_back(dump_json(part));
    std::vector<std::string> required_here;
    if (!part.is_object()) {
      required_by_every.emplace();
      continue;
    }
    if (const Json* below = find_member(part, "properties"); below && below->is_object()) {
      for (const auto& [name, each] : below->items()) {
        if (!properties.contains(name)) properties[name] = each;
      }
    }
    if (const Json* listed = find_member(part, "required"); listed && listed->is_array()) {
      for (const Json& name : *listed) {
        if (name.is_string()) required_here.push_back(name.get<std::string>());
      }
    }
    if (all) {
      std::ranges::copy(required_here, std::back_inserter(required));
    } else if (!required_by_every) {
      required_by_every = std::move(required_here);
    } else {
      std::erase_if(*required_by_every, [&](const std::string& name) {
        return std::ranges::find(required_here, name) == required_here.end();
      });
    }
  }
  if (required_by_every) std::ranges::copy(*required_by_every, std::back_inserter(required));
  std::vector<std::string> unique;
  for (std::string& name : required) {
    if (std::ranges::find(unique, name) == unique.end()) unique.push_back(std::move(name));
  }
  if (unique.empty()) {
    schema.erase("required");
  } else {
    schema["required"] = unique;
  }
  schema["type"] = "object";
  const std::string_view how = all ? "each" : keyword == "anyOf" ? "at least one" : "exactly one";
  describe(schema, fmt::format("The arguments must match {} of these schemas: {}.", how,
                               join(described, "; ")));
  changes.push_back(fmt::format(
      "parameters.{}: merged into one object schema, and told in the description", keyword));
}

// A string `value` where `schema` declares another type, as a value of that type: the enum's
// value whose text it is, or the JSON it spells of the declared type.
void read_back_value(const Json& schema, Json& value) {
  if (!schema.is_object()) return;
  // What the parts of a combination declare counts as well, the first part that applies first.
  for (const std::string_view keyword : COMBINING_KEYWORDS) {
    const Json* parts = find_member(schema, keyword);
    if (!parts || !parts->is_array()) continue;
    for (const Json& part : *parts) read_back_value(part, value);
  }
  if (value.is_object()) {
    const Json* properties = find_member(schema, "properties");
    if (!properties || !properties->is_object()) return;
    for (auto& [name, each] : value.items()) {
      if (const Json* below = find_member(*properties, name)) read_back_value(*below, each);
    }
    return;
  }
  if (value.is_array()) {
    if (const Json* items = find_member(schema, "items")) {
      for (Json& each : value) read_back_value(*items, each);
    }
    return;
  }
  if (!value.is_string()) return;
  const std::string& text = value.get_ref<const std::string&>();
  if (const Json* values = find_member(schema, "enum"); values && values->is_array()) {
    const auto match = std::ranges::find_if(
        *values, [&](const Json& each) { return !each.is_string() && dump_json(each) == text; });
    if (match != values->end()) value = *match;
    return;
  }
  const std::string_view type = declared_type(schema);
  if (type != "integer" && type != "number" && type != "boolean") return;
  auto spelt = parse_json(text);
  if (!spelt) return;
  const bool fits_type = type == "boolean"  ? spelt->is_boolean()
                         : type == "number" ? spelt->is_number()
                                            : spelt->is_number_integer();
  if (fits_type) value = std::move(*spelt);
}

}  // namespace

Json schema_for_protocol(std::string_view tool, const Json& schema, SchemaRules rules) {
  Json fixed = schema;
  std::vector<std::string> changes;
  if (rules == SchemaRules::MessagesApi) {
    if (fixed.is_object()) {
      for (const std::string_view keyword : COMBINING_KEYWORDS) {
        merge_combined(fixed, keyword, changes);
      }
    }
  } else {
    SchemaFixer fixer(rules);
    fixer.fix(fixed, "parameters");
    changes = fixer.changes();
  }
  for (const std::string& change : changes) {
    log::warn("The schema of tool {} was changed for the provider: {}", tool, change);
  }
  return fixed;
}

void read_back_declared_types(const Json& schema, Json& arguments) {
  read_back_value(schema, arguments);
}

}  // namespace zelvane::providers
