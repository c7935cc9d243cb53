/*
 * Rewrites the JSON Schema of a tool into the form that one protocol takes, and turns arguments
 * from a model back into what the tool declares. `schema_for_protocol` spells out references,
 * merges top-level combinations into one object schema, and then edits that schema in place or,
 * for Gemini, builds a new one. Much of what cannot be expressed moves into descriptions, and
 * changes are collected for the log. `PropertyKeys` derives replacement keys from the same
 * resolved schema and renames arguments in both directions. `read_back_declared_types` looks
 * values up by the tool's own keys, so renaming back comes first.
 */
#include "providers/tool_schema.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_names.h"
#include "base/utf8.h"
#include "net/url.h"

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
constexpr std::string_view GEMINI_TYPES[] = {"string",  "number", "integer",
                                             "boolean", "array",  "object"};
constexpr std::string_view GEMINI_COUNTS[] = {"maxItems",      "minItems",  "minProperties",
                                              "maxProperties", "minLength", "maxLength"};
constexpr std::string_view GEMINI_BOUNDS[] = {"minimum", "maximum"};
constexpr std::string_view GEMINI_TEXTS[] = {"title", "description", "pattern"};
constexpr std::string_view GEMINI_VALUES[] = {"example", "default"};
// Left out without a word: they say nothing that the model needs.
constexpr std::string_view SILENTLY_DROPPED[] = {"$schema", "$defs", "definitions",
                                                 "additionalProperties"};

// The formats that Gemini takes, by the type they qualify.
constexpr std::string_view GEMINI_STRING_FORMATS[] = {"enum", "date-time"};
constexpr std::string_view GEMINI_INTEGER_FORMATS[] = {"int32", "int64"};
constexpr std::string_view GEMINI_NUMBER_FORMATS[] = {"float", "double"};

// The keywords that combine whole schemas, which the protocols refuse at the top.
constexpr std::string_view COMBINING_KEYWORDS[] = {"allOf", "anyOf", "oneOf"};
// What else OpenAI refuses at the top of the parameters.
constexpr std::string_view REFUSED_AT_TOP[] = {"enum", "not"};

// How deep one `$ref` may lead into another, and how many are spelt out in one schema: a schema
// that refers to itself would otherwise have no end.
constexpr int MAX_REF_DEPTH = 6;
// The depth limit alone does not bound the size. A root that refers to itself twice expands 2 + 4
// + 8 + 16 + 32 + 64 = 126 times within six levels, but with three such references the sixth level
// alone would take 729, so the total is capped as well.
constexpr int MAX_REF_EXPANSIONS = 256;

// Adds a sentence to the description of `schema`, which the model reads with it.
void describe(Json& schema, std::string_view sentence) {
  // Indexing adds a null member where there is no description; that null, like any other value
  // that is not a string, counts as empty text and is replaced.
  Json& description = schema["description"];
  std::string text = description.is_string() ? description.get<std::string>() : std::string();
  append_paragraph(text, sentence);
  description = std::move(text);
}

// JSON Schema allows a bare boolean as a schema: `true` takes any value and `false` takes none.
bool is_schema(const Json& value) { return value.is_object() || value.is_boolean(); }

// Calls `visit` on every schema directly below `schema`, positions of a tuple included.
template <class Node, class Visit>
void for_each_subschema(Node& schema, Visit visit) {
  // The value is handed over by reference, so with a mutable node `visit` may replace a subschema
  // in place. It must not add or remove members of `schema` itself, which is being iterated.
  for (auto& [keyword, value] : schema.items()) {
    if (is_one_of(keyword, SCHEMA_KEYWORDS) && is_schema(value)) {
      visit(value);
    } else if ((is_one_of(keyword, SCHEMA_LIST_KEYWORDS) || keyword == "items") &&
               value.is_array()) {
      for (auto& each : value) visit(each);
    } else if (is_one_of(keyword, SCHEMA_MAP_KEYWORDS) && value.is_object()) {
      for (auto& [name, each] : value.items()) visit(each);
    } else if (keyword == "dependencies" && value.is_object()) {
      // A dependency is either a list of property names or a schema; a list holds nothing to
      // visit.
      for (auto& [name, each] : value.items()) {
        if (each.is_object()) visit(each);
      }
    }
  }
}

// The first type other than null, so ["null", "integer"] gives "integer"; empty where none is
// declared. The view points into `schema` and lasts no longer than it does.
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

// Unlike `declared_type`, this finds `wanted` at any position of a list of types, so ["null",
// "array"] declares both.
bool declares_type(const Json& schema, std::string_view wanted) {
  const Json* type = find_member(schema, "type");
  if (!type) return false;
  if (type->is_array()) return std::ranges::find(*type, Json(wanted)) != type->end();
  return *type == wanted;
}

// What a `$ref` that starts with "#" points to in `root`, or null.
const Json* pointed_to(const Json& root, std::string_view reference) {
  if (!reference.starts_with('#')) return nullptr;
  std::string_view pointer = reference.substr(1);
  const Json* at = &root;
  // A bare "#" means the whole root, which is how a recursive schema usually refers to itself. A
  // fragment without a leading slash is an anchor name and is not looked up.
  if (pointer.empty()) return at;
  if (!pointer.starts_with('/')) return nullptr;
  for (const std::string_view step : split(pointer.substr(1), '/')) {
    // Percent-encoding is the outer layer, so it is undone first. "~1" must be replaced before
    // "~0": "~01" then becomes "~1" as it should, while the other order would go on to make it
    // "/". The reference "#/$defs/a~1b" thus leads to the member "a/b" of `$defs`.
    const std::string name =
        replace_all(replace_all(net::percent_decode(step), "~1", "/"), "~0", "~");
    if (at->is_object()) {
      at = find_member(*at, name);
    } else if (at->is_array() && !name.empty() &&
               std::ranges::all_of(name, [](char c) { return is_ascii_digit(c); }) &&
               std::stoull(name) < at->size()) {
      at = &(*at)[std::stoull(name)];
    } else {
      at = nullptr;
    }
    if (!at) return nullptr;
  }
  return at;
}

// Replaces every `$ref` of a schema by a copy of what it points to, with the keywords beside it
// on top, and leaves out the definitions that they pointed into.
class RefResolver {
 public:
  // Keeps a reference to `root`, which must outlive the resolver and stay unchanged, as pointers
  // are followed in it for as long as schemas are resolved.
  explicit RefResolver(const Json& root) : root_(root) {}

  // Works on a copy and resolves what lies below before the node's own reference. `depth` counts
  // the references followed to get here, not the nesting of the schema, so a deep schema without
  // references is copied whole.
  Json resolved(const Json& schema, int depth) {
    if (!schema.is_object()) return schema;
    Json node = schema;
    std::optional<std::string> reference;
    // Properties are reached through the values of `properties`, not as a node of their own, so a
    // property that happens to be called "$ref" is not mistaken for a reference.
    if (const std::string* found = find_string(node, "$ref")) reference = *found;
    node.erase("$ref");
    // Definitions can go from the copy before the reference is followed, because targets are
    // looked up in the untouched root.
    node.erase("$defs");
    node.erase("definitions");
    for_each_subschema(node, [&](Json& below) { below = resolved(below, depth); });
    if (!reference) return node;
    const Json* target = pointed_to(root_, *reference);
    if (!target) {
      describe(node, fmt::format("Refers to `{}`, which the schema does not define.", *reference));
      changes.push_back(
          fmt::format("$ref {}: it points nowhere, told in the description", *reference));
      return node;
    }
    // A schema that refers to itself is expanded at depths 0 to 5; at depth 6 the reference gives
    // way to a sentence and the recursion ends. The keywords beside the reference are kept in that
    // case too.
    if (depth >= MAX_REF_DEPTH || expansions_ >= MAX_REF_EXPANSIONS) {
      describe(node, fmt::format("Takes a value of the form that `{}` defines, nested too deeply "
                                 "to be spelt out here.",
                                 *reference));
      changes.push_back(
          fmt::format("$ref {}: nested too deeply, told in the description", *reference));
      return node;
    }
    // Counted before the recursion, so that the references inside the target already see this
    // expansion.
    ++expansions_;
    Json expanded = resolved(*target, depth + 1);
    if (!expanded.is_object()) return node;
    // A keyword beside the reference replaces the target's keyword of that name as a whole. With a
    // description on both sides, the one beside the reference is what the model reads.
    for (auto& [keyword, value] : node.items()) expanded[keyword] = std::move(value);
    return expanded;
  }

  // One line for each reference that could not be spelt out; the caller moves them out once the
  // resolving is done.
  std::vector<std::string> changes;

 private:
  const Json& root_;
  // Runs over the whole schema and is not lowered on return, unlike the depth, which belongs to
  // one chain of references.
  int expansions_ = 0;
};

// Any type but integer and number, an undeclared one included, is judged by the string formats.
// "int32" therefore passes for an integer but not for a number.
bool is_gemini_format(std::string_view type, std::string_view format) {
  if (type == "integer") return is_one_of(format, GEMINI_INTEGER_FORMATS);
  if (type == "number") return is_one_of(format, GEMINI_NUMBER_FORMATS);
  return is_one_of(format, GEMINI_STRING_FORMATS);
}

// The text by which an enum's value is offered where only strings are taken.
std::string enum_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : dump_json(value);
}

// Takes a float without a fraction too, since JSON Schema regards 3.0 as an integer; 2.5 and -1
// are refused.
bool is_count(const Json& value) {
  if (value.is_number_unsigned()) return true;
  if (value.is_number_integer()) return value.get<std::int64_t>() >= 0;
  return value.is_number_float() && value.get<double>() >= 0 &&
         value.get<double>() == static_cast<double>(static_cast<std::int64_t>(value.get<double>()));
}

bool is_type_name(const Json& value) {
  constexpr std::string_view TYPES[] = {"null",   "boolean", "object", "array",
                                        "number", "string",  "integer"};
  return value.is_string() && is_one_of(value.get_ref<const std::string&>(), TYPES);
}

// Whether the value of `keyword` has the form that draft 2020-12 gives that keyword; any keyword
// that it does not know fits.
bool fits_draft_2020(std::string_view keyword, const Json& value) {
  // Checks the outer form of one value only; schemas below it are checked when the writer reaches
  // them. The draft-04 form `"required": true` on a property fails here, for instance, as a list
  // of names is wanted.
  constexpr std::string_view COUNTS[] = {"minLength",   "maxLength",     "minItems",
                                         "maxItems",    "minProperties", "maxProperties",
                                         "minContains", "maxContains"};
  constexpr std::string_view NUMBERS[] = {"minimum", "maximum", "exclusiveMinimum",
                                          "exclusiveMaximum", "multipleOf"};
  constexpr std::string_view TEXTS[] = {"pattern",  "format",  "title", "description",
                                        "$comment", "$anchor", "$id"};
  constexpr std::string_view FLAGS[] = {"uniqueItems", "readOnly", "writeOnly", "deprecated"};
  const auto all_schemas = [](const Json& list) {
    // The draft wants at least one schema in these lists, so an empty one does not fit either.
    return list.is_array() && !list.empty() && std::ranges::all_of(list, is_schema);
  };
  if (is_one_of(keyword, SCHEMA_KEYWORDS)) return is_schema(value);
  if (is_one_of(keyword, SCHEMA_LIST_KEYWORDS)) return all_schemas(value);
  if (is_one_of(keyword, SCHEMA_MAP_KEYWORDS)) {
    return value.is_object() && std::ranges::all_of(value.items(), [](const auto& each) {
             return is_schema(each.value());
           });
  }
  if (is_one_of(keyword, COUNTS)) return is_count(value);
  if (is_one_of(keyword, NUMBERS)) return value.is_number();
  if (is_one_of(keyword, TEXTS)) return value.is_string();
  if (is_one_of(keyword, FLAGS)) return value.is_boolean();
  if (keyword == "type") {
    return is_type_name(value) ||
           (value.is_array() && !value.empty() && std::ranges::all_of(value, is_type_name));
  }
  if (keyword == "required") {
    return value.is_array() &&
           std::ranges::all_of(value, [](const Json& each) { return each.is_string(); });
  }
  if (keyword == "enum" || keyword == "examples") return value.is_array();
  return true;
}

// One schema that takes each position of a tuple: the positions' own where they are alike.
Json one_items_of(const Json& positions) {
  std::vector<Json> distinct;
  for (const Json& each : positions) {
    if (std::ranges::find(distinct, each) == distinct.end()) distinct.push_back(each);
  }
  if (distinct.size() == 1) return distinct.front();
  if (distinct.empty() || std::ranges::find(distinct, Json(true)) != distinct.end()) {
    return Json::object();
  }
  return {{"anyOf", distinct}};
}

std::string positions_sentence(const Json& positions) {
  std::vector<std::string> each;
  for (const Json& position : positions) each.push_back(dump_json(position));
  return fmt::format("The items are, in this order: {}.", join(each, "; "));
}

// Draft-04's exclusive bounds are flags beside `minimum` and `maximum`; since draft-06 they are
// the bounds themselves.
void with_exclusive_bounds_as_numbers(Json& schema, std::vector<std::string>& changes,
                                      const std::string& path) {
  // A flag that is true moves the bound over: `minimum` 5 with `exclusiveMinimum` true becomes
  // `exclusiveMinimum` 5 alone. A flag that is false, or has no numeric bound beside it, is just
  // removed, and a bound that is there stays inclusive. Values that are already numbers are left
  // alone.
  for (const auto& [exclusive, bound] :
       {std::pair{"exclusiveMinimum", "minimum"}, std::pair{"exclusiveMaximum", "maximum"}}) {
    const Json* flag = find_member(schema, exclusive);
    if (!flag || !flag->is_boolean()) continue;
    const Json* value = find_member(schema, bound);
    if (*flag == true && value && value->is_number()) {
      schema[exclusive] = *value;
      schema.erase(bound);
    } else {
      schema.erase(exclusive);
    }
    changes.push_back(fmt::format("{}.{}: written as a bound", path, exclusive));
  }
}

// Carries the rules, the key names and the list of changes through one recursive pass over a
// schema. `fix_json_schema` edits what it is given, while `gemini_schema` leaves its input alone
// and returns a new schema. The keys are held by reference and must outlive the writer.
class SchemaWriter {
 public:
  SchemaWriter(SchemaRules rules, const PropertyKeys& keys) : rules_(rules), keys_(keys) {}

  // For the protocols that take JSON Schema: the schema kept, each of their restrictions met.
  void fix_json_schema(Json& schema, const std::string& path) {
    if (!schema.is_object()) return;
    schema.erase("$schema");
    // Both older forms are rewritten before `tell_misfits` runs. A list under `items` and a
    // boolean under `exclusiveMinimum` do not fit the newer draft, so they would otherwise be
    // taken out and survive as words alone.
    with_tuple_written(schema, path);
    with_exclusive_bounds_as_numbers(schema, changes, path);
    tell_misfits(schema, path);
    if (rules_ == SchemaRules::OpenAi) {
      // Comes after `tell_misfits`, which may just have removed a malformed `items` or
      // `properties`. The empty schema put in its place takes any item.
      if (declares_type(schema, "array") && !schema.contains("items")) {
        schema["items"] = Json::object();
        changes.push_back(fmt::format("{}: an array without items now takes any items", path));
      }
      if (declares_type(schema, "object") && !schema.contains("properties")) {
        schema["properties"] = Json::object();
      }
    }
    // Renames the keys of this node alone; those further down are renamed as the loop below
    // reaches them. The paths in the log therefore show the offered names.
    with_offered_keys(schema);
    for (auto& [keyword, value] : schema.items()) {
      const std::string below = fmt::format("{}.{}", path, keyword);
      if (is_one_of(keyword, SCHEMA_KEYWORDS)) {
        // A boolean schema needs no change and returns at once from the call.
        fix_json_schema(value, below);
      } else if (is_one_of(keyword, SCHEMA_LIST_KEYWORDS) && value.is_array()) {
        for (std::size_t index = 0; index < value.size(); ++index) {
          fix_json_schema(value[index], fmt::format("{}[{}]", below, index));
        }
      } else if (is_one_of(keyword, SCHEMA_MAP_KEYWORDS) && value.is_object()) {
        for (auto& [name, each] : value.items()) {
          fix_json_schema(each, fmt::format("{}.{}", below, name));
        }
      }
    }
  }

  // For Gemini: a schema built anew from what its subset takes of `schema`.
  Json gemini_schema(const Json& schema, const std::string& path) {
    Json built = Json::object();
    if (!schema.is_object()) return built;
    Told told;
    std::string type;
    for (const auto& [keyword, value] : schema.items()) {
      if (keyword == "type") {
        // Kept outside `built` as well, because `gemini_enum` may change the type that is offered
        // but still needs the declared one for its sentence.
        type = gemini_type(value, built, told, path);
      } else if (keyword == "nullable" && value.is_boolean()) {
        built[keyword] = value;
      } else if ((is_one_of(keyword, GEMINI_COUNTS) && is_count(value)) ||
                 (is_one_of(keyword, GEMINI_BOUNDS) && value.is_number()) ||
                 (is_one_of(keyword, GEMINI_TEXTS) && value.is_string()) ||
                 is_one_of(keyword, GEMINI_VALUES)) {
        built[keyword] = value;
      } else if (keyword == "properties" && value.is_object()) {
        for (const auto& [name, each] : value.items()) {
          // Under the Gemini rules `key_fits` accepts all keys, so `offered` gives the name back
          // as it is. `gemini_required` asks in the same way, which keeps the two lists in step.
          built["properties"][std::string(keys_.offered(name))] =
              gemini_schema(each, fmt::format("{}.properties.{}", path, name));
        }
      } else if (keyword == "items" && value.is_object()) {
        built["items"] = gemini_schema(value, path + ".items");
      } else if (keyword == "items" && value.is_array()) {
        built["items"] = gemini_schema(one_items_of(value), path + ".items");
        told.sentences.push_back(positions_sentence(value));
        changes.push_back(fmt::format("{}.items: a tuple became one schema", path));
      } else if (keyword == "anyOf" && value.is_array()) {
        gemini_alternatives(value, built, told, path);
      } else if (keyword == "required" || keyword == "propertyOrdering" || keyword == "format" ||
                 keyword == "enum" || keyword == "items") {
        // Read below, once the properties and the type are known.
      } else if (!is_one_of(keyword, SILENTLY_DROPPED)) {
        // Also reached by a known keyword whose value has the wrong form, such as a `minLength` of
        // -1, which is then told as "minLength -1".
        told.rules.push_back(fmt::format("{} {}", keyword, dump_json(value)));
        changes.push_back(fmt::format("{}.{}: told in the description", path, keyword));
      }
    }
    if (!told.rules.empty()) {
      // Sentences are added only after the loop. The schema's own `description` is copied during
      // it and would overwrite anything written to `built` earlier.
      describe(built, fmt::format("Further rules of the schema: {}.", join(told.rules, "; ")));
    }
    for (const std::string& sentence : told.sentences) describe(built, sentence);
    // Covers an array whose `items` is absent or a boolean, neither of which gave a schema above.
    if (type == "array" && !built.contains("items")) built["items"] = Json::object();
    // The format goes before the enum, since an enum offered as text turns the type into string
    // and has to take the format away again.
    gemini_format(schema, type, built, path);
    gemini_enum(schema, type, built, path);
    gemini_required(schema, built, path);
    if (const Json* properties = find_member(built, "properties");
        properties && properties->empty()) {
      built.erase("properties");
    }
    return built;
  }

  std::vector<std::string> changes;

 private:
  // What a schema says that Gemini's subset cannot: keywords with their values, and sentences.
  struct Told {
    // Keywords with their JSON values, joined with semicolons into one sentence under a common
    // heading.
    std::vector<std::string> rules;
    // Complete sentences, each added to the description by itself.
    std::vector<std::string> sentences;
  };

  // A tuple of draft-07: `prefixItems` in draft 2020-12, elsewhere one `items` for each position.
  void with_tuple_written(Json& schema, const std::string& path) {
    // Draft-07 reads `items` as a tuple only where it is a list, and `additionalItems` has a
    // meaning only beside such a list. With a single schema under `items` nothing is touched here.
    const auto items = schema.find("items");
    if (items == schema.end() || !items->is_array()) return;
    Json positions = std::move(*items);
    schema.erase(items);
    const auto further = schema.find("additionalItems");
    std::optional<Json> rest;
    if (further != schema.end()) {
      rest = std::move(*further);
      schema.erase(further);
    }
    if (rules_ == SchemaRules::MessagesApi) {
      // In draft 2020-12 `items` covers what follows the prefix. `items` [A, B] with
      // `additionalItems` false thus becomes `prefixItems` [A, B] with `items` false. An empty
      // tuple gets no `prefixItems`, as that list may not be empty.
      if (!positions.empty()) schema["prefixItems"] = std::move(positions);
      if (rest) schema["items"] = std::move(*rest);
      changes.push_back(fmt::format("{}.items: a tuple became prefixItems", path));
      return;
    }
    // One schema for all positions is looser than the tuple, so the order and the rule for further
    // items are kept as sentences.
    schema["items"] = one_items_of(positions);
    describe(schema, positions_sentence(positions));
    if (rest) describe(schema, fmt::format("Items past those: {}.", dump_json(*rest)));
    changes.push_back(fmt::format("{}.items: a tuple became one schema", path));
  }

  // A keyword whose value has not the form the schema language gives it is told in words.
  void tell_misfits(Json& schema, const std::string& path) {
    std::vector<std::string> told;
    for (auto member = schema.begin(); member != schema.end();) {
      if (fits_draft_2020(member.key(), member.value())) {
        ++member;
        continue;
      }
      told.push_back(fmt::format("{} {}", member.key(), dump_json(member.value())));
      changes.push_back(fmt::format("{}.{}: told in the description", path, member.key()));
      // Erasing gives the iterator to the next member, so this path does not advance it again. The
      // description is written after the loop because it may add a member to the object being
      // walked.
      member = schema.erase(member);
    }
    if (!told.empty()) {
      describe(schema, fmt::format("Further rules of the schema: {}.", join(told, "; ")));
    }
  }

  void with_offered_keys(Json& schema) {
    if (keys_.empty()) return;
    if (Json* properties = schema.contains("properties") ? &schema["properties"] : nullptr;
        properties && properties->is_object()) {
      // A key of a JSON object cannot be changed in place, so the object is rebuilt with the
      // values moved over.
      Json renamed = Json::object();
      for (auto& [name, each] : properties->items()) {
        renamed[std::string(keys_.offered(name))] = std::move(each);
      }
      *properties = std::move(renamed);
    }
    if (Json* required = schema.contains("required") ? &schema["required"] : nullptr;
        required && required->is_array()) {
      for (Json& name : *required) {
        // `required` has to follow the renaming, or it would name members that `properties` no
        // longer has. The cast makes a copy, which matters because `offered` may return a view of
        // the temporary string passed to it.
        if (name.is_string()) name = std::string(keys_.offered(name.get<std::string>()));
      }
    }
  }

  // One type, with `nullable` for a null among several; the others are told.
  std::string gemini_type(const Json& value, Json& built, Told& told, const std::string& path) {
    std::vector<std::string> types;
    bool has_null = false;
    for (const Json& each : value.is_array() ? value : Json::array({value})) {
      if (each == "null") {
        has_null = true;
      } else if (each.is_string() && is_one_of(each.get_ref<const std::string&>(), GEMINI_TYPES)) {
        types.push_back(each.get<std::string>());
      } else {
        told.rules.push_back(fmt::format("type {}", dump_json(each)));
      }
    }
    if (has_null) built["nullable"] = true;
    if (types.empty()) return {};
    built["type"] = types.front();
    if (types.size() > 1) {
      told.sentences.push_back(
          fmt::format("May also be of type {}.",
                      join(std::vector<std::string>(types.begin() + 1, types.end()), " or ")));
    }
    if (value.is_array())
      changes.push_back(fmt::format("{}.type: a list of types became one", path));
    return types.front();
  }

  // An `anyOf` of parts that say nothing Gemini can check (lists of `required` alone, most often)
  // would take any value: it is told in words.
  void gemini_alternatives(const Json& parts, Json& built, Told& told, const std::string& path) {
    Json alternatives = Json::array();
    bool vacuous = parts.empty();
    for (std::size_t index = 0; index < parts.size(); ++index) {
      Json part = gemini_schema(parts[index], fmt::format("{}.anyOf[{}]", path, index));
      // True for an empty part as well, since it has no member that could say otherwise.
      vacuous = vacuous || std::ranges::all_of(part.items(), [](const auto& each) {
                  return each.key() == "title" || each.key() == "description";
                });
      alternatives.push_back(std::move(part));
    }
    if (vacuous) {
      told.rules.push_back(fmt::format("anyOf {}", dump_json(parts)));
      changes.push_back(fmt::format("{}.anyOf: told in the description", path));
      return;
    }
    built["anyOf"] = std::move(alternatives);
  }

  // Gemini takes few formats; the others are told in the description.
  void gemini_format(const Json& schema, const std::string& type, Json& built,
                     const std::string& path) {
    const Json* format = find_member(schema, "format");
    if (!format) return;
    if (format->is_string() && is_gemini_format(type, format->get_ref<const std::string&>())) {
      built["format"] = *format;
      return;
    }
    if (format->is_string())
      describe(built, fmt::format("Format: {}.", format->get<std::string>()));
    changes.push_back(fmt::format("{}.format: told in the description", path));
  }

  // Gemini takes an enum of strings alone: one of other values is offered as their texts, which
  // the arguments are read back from (`read_back_declared_types`), or told where two texts are
  // the same.
  void gemini_enum(const Json& schema, const std::string& type, Json& built,
                   const std::string& path) {
    const Json* values = find_member(schema, "enum");
    if (!values) return;
    if (values->is_array() &&
        std::ranges::all_of(*values, [](const Json& each) { return each.is_string(); })) {
      built["enum"] = *values;
      return;
    }
    std::vector<std::string> texts;
    if (values->is_array()) std::ranges::transform(*values, std::back_inserter(texts), enum_text);
    // Sorting a copy brings equal texts side by side for `adjacent_find`, while `texts` keeps the
    // order of the schema for the model. The values ["1", 1] give the same text twice and could
    // not be told apart when read back.
    std::vector<std::string> sorted = texts;
    std::ranges::sort(sorted);
    const bool distinct = std::ranges::adjacent_find(sorted) == sorted.end();
    if (!texts.empty() && distinct) {
      built["enum"] = texts;
      if (type != "string") {
        describe(built, fmt::format("Given as text; the value is of type {}.",
                                    type.empty() ? "any" : type));
        built["type"] = "string";
        // A format such as "int32" qualifies the type that was just replaced.
        built.erase("format");
      }
      changes.push_back(fmt::format("{}.enum: its values are offered as text", path));
    } else {
      built.erase("enum");
      describe(built, fmt::format("One of: {}.", join(texts, ", ")));
      changes.push_back(fmt::format("{}.enum: told in the description", path));
    }
  }

  // Gemini refuses a `required` that names what its own node does not define.
  void gemini_required(const Json& schema, Json& built, const std::string& path) {
    const Json* properties = find_member(built, "properties");
    std::vector<std::string> undefined;
    for (const std::string_view keyword : {"required", "propertyOrdering"}) {
      const Json* listed = find_member(schema, keyword);
      if (!listed || !listed->is_array()) continue;
      Json kept = Json::array();
      for (const Json& name : *listed) {
        if (!name.is_string()) continue;
        // Copied into a string at once, because `offered` may hand back a view of its argument,
        // which is a temporary here.
        const std::string offered(keys_.offered(name.get<std::string>()));
        if (properties && properties->contains(offered)) {
          kept.push_back(offered);
        } else if (keyword == "required") {
          undefined.push_back(offered);
        }
      }
      if (!kept.empty()) built[std::string(keyword)] = std::move(kept);
    }
    if (undefined.empty()) return;
    describe(built, fmt::format("Requires the members {}.", join(undefined, ", ")));
    changes.push_back(fmt::format("{}.required: what the node does not define is told", path));
  }

  SchemaRules rules_;
  const PropertyKeys& keys_;
};

// Merges the object schemas that `keyword` combines at the top of `schema` into it. For allOf a
// property is required where any part requires it; for anyOf and oneOf where every alternative
// does. The combination itself is told in the description.
void merge_combined(Json& schema, std::string_view keyword, std::vector<std::string>& changes) {
  const auto found = schema.find(keyword);
  if (found == schema.end()) return;
  // Moved out before the member is erased, because the parts are read until the end of the
  // function.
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
  // Unset until the first alternative is seen, which must be told apart from an empty list: the
  // first one sets the names, and later ones can only take some away.
  std::optional<std::vector<std::string>> required_by_every;
  std::vector<std::string> described;
  for (const Json& part : parts.is_array() ? parts : Json::array()) {
    described.push_back(dump_json(part));
    std::vector<std::string> required_here;
    if (!part.is_object()) {
      // A part that is not an object, such as `true`, names no required members, so nothing is
      // required by every alternative from here on. Later intersections cannot bring a name back.
      required_by_every.emplace();
      continue;
    }
    if (const Json* below = find_member(part, "properties"); below && below->is_object()) {
      for (const auto& [name, each] : below->items()) {
        // The first definition of a property wins: the schema's own before those of the parts, and
        // earlier parts before later ones.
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
  // Removes repeats but keeps the order in which the names first came up. A plain list is enough
  // for this, and `required` is meant to hold unique names.
  std::vector<std::string> unique;
  for (std::string& name : required) {
    if (std::ranges::find(unique, name) == unique.end()) unique.push_back(std::move(name));
  }
  if (unique.empty()) {
    schema.erase("required");
  } else {
    schema["required"] = unique;
  }
  const std::string_view how = all ? "each" : keyword == "anyOf" ? "at least one" : "exactly one";
  describe(schema, fmt::format("The arguments must match {} of these schemas: {}.", how,
                               join(described, "; ")));
  changes.push_back(fmt::format(
      "parameters.{}: merged into one object schema, and told in the description", keyword));
}

// The parameters as one object schema, which every protocol wants at the top.
Json as_parameters(Json schema, std::vector<std::string>& changes) {
  if (!schema.is_object()) {
    if (schema != true) changes.push_back("parameters: not an object schema, now any object");
    schema = Json::object();
  }
  // Each call sees what the one before merged, so the properties and required names of an allOf
  // are already in place when anyOf and oneOf add theirs.
  for (const std::string_view keyword : COMBINING_KEYWORDS)
    merge_combined(schema, keyword, changes);
  for (const std::string_view keyword : REFUSED_AT_TOP) {
    const auto found = schema.find(keyword);
    if (found == schema.end()) continue;
    describe(schema,
             fmt::format("The arguments must also meet: {} {}.", keyword, dump_json(*found)));
    schema.erase(keyword);
    changes.push_back(fmt::format("parameters.{}: told in the description", keyword));
  }
  // A list of types such as ["object", "null"] is replaced too. A missing type is filled in
  // without a log line, as nothing that the schema said is lost.
  if (schema.value("type", Json()) != "object") {
    if (schema.contains("type")) changes.push_back("parameters.type: now object");
    schema["type"] = "object";
  }
  return schema;
}

// `schema` with its references spelt out, and the changes that took.
Json resolved_schema(const Json& schema, std::vector<std::string>& changes) {
  // The resolver refers to `schema` only during this call; what is returned is a copy that stands
  // by itself.
  RefResolver resolver(schema);
  Json resolved = resolver.resolved(schema, 0);
  std::ranges::move(resolver.changes, std::back_inserter(changes));
  return resolved;
}

// Whether a key of `properties` is taken as it is under `rules`.
bool key_fits(std::string_view key, SchemaRules rules) {
  // The other rules put no limit on keys here, so under them a `PropertyKeys` stays empty and its
  // renaming does nothing.
  if (rules != SchemaRules::MessagesApi) return true;
  return !key.empty() && key.size() <= MAX_PROPERTY_KEY && std::ranges::all_of(key, [](char c) {
    return is_ascii_alnum(c) || c == '_' || c == '.' || c == '-';
  });
}

// `key` with each character that the Messages API does not take as "_", cut to fit.
std::string key_form(std::string_view key) {
  std::string form;
  for (std::size_t offset = 0; offset < key.size() && form.size() < MAX_PROPERTY_KEY;) {
    const char first_byte = key[offset];
    next_char(key, offset);
    const bool kept = is_ascii_alnum(first_byte) || first_byte == '.' || first_byte == '-';
    form += kept ? first_byte : '_';
  }
  return form.empty() ? "_" : form;
}

// The keys go into one set for the whole schema, so a key used at several depths is listed once
// and gets one offered name everywhere.
void collect_keys(const Json& schema, std::set<std::string>& keys) {
  if (!schema.is_object()) return;
  if (const Json* properties = find_member(schema, "properties");
      properties && properties->is_object()) {
    for (const auto& [name, each] : properties->items()) keys.insert(name);
  }
  for_each_subschema(schema, [&](const Json& below) { collect_keys(below, keys); });
}

// Renames every key of the objects in `value`, at every depth, that `names` holds.
void rename_keys(const std::map<std::string, std::string, std::less<>>& names, Json& value) {
  if (value.is_array()) {
    for (Json& each : value) rename_keys(names, each);
    return;
  }
  if (!value.is_object()) return;
  Json renamed = Json::object();
  for (auto& [key, each] : value.items()) {
    rename_keys(names, each);
    const auto found = names.find(key);
    const std::string name = found == names.end() ? key : found->second;
    if (!renamed.contains(name)) renamed[name] = std::move(each);
  }
  value = std::move(renamed);
}

// A string `value` where `schema` declares another type, as a value of that type: the enum's
// value whose text it is, or the JSON it spells of the declared type.
void read_back_value(const Json& schema, Json& value) {
  if (!schema.is_object()) return;
  // What the parts of a combination declare counts as well, the first part that applies first.
  for (const std::string_view keyword : COMBINING_KEYWORDS) {
    const Json* parts = find_member(schema, keyword);
    if (!parts || !parts->is_array()) continue;
    // Once a part has turned a string into another type, later parts no longer find a string to
    // change. With the parts integer and boolean, "5" becomes 5 at the first and "true" becomes
    // true at the second.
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
    const Json* items = find_member(schema, "items");
    if (!items) items = find_member(schema, "prefixItems");
    for (std::size_t index = 0; items && index < value.size(); ++index) {
      if (!items->is_array()) {
        read_back_value(*items, value[index]);
      } else if (index < items->size()) {
        // In a tuple each item is read by the schema at its own position; items past the last
        // position are left alone.
        read_back_value((*items)[index], value[index]);
      }
    }
    return;
  }
  if (!value.is_string()) return;
  const std::string& text = value.get_ref<const std::string&>();
  if (const Json* values = find_member(schema, "enum"); values && values->is_array()) {
    // Compares with the same JSON text that `enum_text` offered, so "2" finds the number 2 in [1,
    // 2, 3]. String values of the enum are skipped, since text that stands for them is already
    // right.
    const auto match = std::ranges::find_if(
        *values, [&](const Json& each) { return !each.is_string() && dump_json(each) == text; });
    if (match != values->end()) value = *match;
    // An enum settles the matter, so text that matches none of its values is not converted by type
    // afterwards.
    return;
  }
  const std::string_view type = declared_type(schema);
  // A declared string stays text even where it looks like a number, and for a list of types it is
  // the first one besides null that decides.
  if (type != "integer" && type != "number" && type != "boolean") return;
  auto spelt = parse_json(text);
  if (!spelt) return;
  // The parsed value must have the declared type itself: "12" becomes 12 for an integer, but "1.5"
  // and "true" stay strings there. For a number both "12" and "1.5" are taken.
  const bool fits_type = type == "boolean"  ? spelt->is_boolean()
                         : type == "number" ? spelt->is_number()
                                            : spelt->is_number_integer();
  if (fits_type) value = std::move(*spelt);
}

}  // namespace

// Keys are collected with references spelt out, so those inside a definition count where it is
// used. They come from a sorted set, which means that the same schema leads to the same order of
// claims each time.
PropertyKeys::PropertyKeys(const Json& schema, SchemaRules rules) {
  std::vector<std::string> ignored;
  std::set<std::string> keys;
  collect_keys(resolved_schema(schema, ignored), keys);
  UniqueNames taken(MAX_PROPERTY_KEY);
  for (const std::string& key : keys) {
    // Fitting keys claim their names in a pass of their own, before any replacement is made. With
    // "a b" and "a_b" in one schema, "a_b" stays as it is, and "a b", whose form is also "a_b",
    // has to take another name.
    if (key_fits(key, rules)) taken.claim(key);
  }
  for (const std::string& key : keys) {
    if (key_fits(key, rules)) continue;
    std::string offered = taken.claim(key_form(key));
    // The two maps are each other's inverse, and the name is moved only into the second, after the
    // first has copied it.
    own_.emplace(offered, key);
    offered_.emplace(key, std::move(offered));
  }
}

// The view points either to the caller's `key` or into this object, so it is valid only while both
// last.
std::string_view PropertyKeys::offered(std::string_view key) const {
  const auto found = offered_.find(key);
  return found == offered_.end() ? key : std::string_view(found->second);
}

void PropertyKeys::read_back(Json& arguments) const {
  if (!empty()) rename_keys(own_, arguments);
}

void PropertyKeys::offer(Json& arguments) const {
  if (!empty()) rename_keys(offered_, arguments);
}

Json schema_for_protocol(std::string_view tool, const Json& schema, SchemaRules rules) {
  std::vector<std::string> changes;
  // References are spelt out before the merging, because `merge_combined` reads the properties of
  // the parts and would find none behind a `$ref`.
  Json parameters = as_parameters(resolved_schema(schema, changes), changes);
  // Built from the schema as given, before any merging, so the names do not depend on how the top
  // was rewritten. It is declared ahead of the writer, which refers to it.
  const PropertyKeys keys(schema, rules);
  SchemaWriter writer(rules, keys);
  if (rules == SchemaRules::Gemini) {
    parameters = writer.gemini_schema(parameters, "parameters");
  } else {
    writer.fix_json_schema(parameters, "parameters");
  }
  std::ranges::move(writer.changes, std::back_inserter(changes));
  for (const std::string& change : changes) {
    log::warn("The schema of tool {} was changed for the provider: {}", tool, change);
  }
  return parameters;
}

// Reads against the tool's own schema, not the one that was offered, as only the former still has
// the real types. The keys must already be the tool's own, or the properties are not found and
// their values stay text.
void read_back_declared_types(const Json& schema, Json& arguments) {
  std::vector<std::string> ignored;
  read_back_value(resolved_schema(schema, ignored), arguments);
}

}  // namespace zelvane::providers
