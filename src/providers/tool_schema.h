#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zelvane::providers {

// The form in which a protocol takes the parameters of the tools on offer. A service refuses the
// whole request over one schema outside it, wherever in it that is.
enum class SchemaRules {
  // JSON Schema draft 2020-12, with the parameters one object schema that lists its `properties`,
  // and an array saying what its items are. Ollama is offered the same.
  OpenAi,
  // Only the keywords and values of Gemini's subset of the schema language, with one type each,
  // and a `required` that names only what its own node defines.
  Gemini,
  // JSON Schema draft 2020-12, with no combination of schemas at the top, and keys of
  // `properties` that follow PROPERTY_KEY_PATTERN.
  MessagesApi,
};

// The keys of `properties` that the Messages API takes: letters, digits, "_", "." and "-", at most
// this many bytes.
inline constexpr std::size_t MAX_PROPERTY_KEY = 64;

// `schema`, the parameters of a tool, in the form `rules` take at every depth, with what lies
// outside that form told in words of the description where it says something to the model. Every
// `$ref` is replaced by what it points to, a few levels deep; one that points nowhere is told. The
// top is one object schema: a combination of schemas there becomes the object schema with the
// properties of its parts, and the combination is told. A tuple (draft-07's list of `items`) is
// `prefixItems` in draft 2020-12, and for the others one `items` that takes each position, the
// positions told. Property keys outside the form are offered as `PropertyKeys` names them. For
// Gemini the schema is built from its subset alone; a value it takes only as text is offered as
// text, which `read_back_declared_types` undoes. Each change but the silent removal of `$schema`,
// `$defs` and, for Gemini, `additionalProperties`, is logged as a warning naming `tool`.
Json schema_for_protocol(std::string_view tool, const Json& schema, SchemaRules rules);

// The property keys of one tool's schema, at every depth, that a protocol does not take as they
// are, each with the form in which it is offered: unlike every other key of the schema, at most
// MAX_PROPERTY_KEY bytes. The same schema gives the same forms, so a call in the history is
// offered again by them. Immutable.
class PropertyKeys {
 public:
  PropertyKeys() = default;
  PropertyKeys(const Json& schema, SchemaRules rules);

  bool empty() const { return offered_.empty(); }
  // The form in which `key` is offered.
  std::string_view offered(std::string_view key) const;
  // `arguments` of a call made with the offered keys, with the tool's own keys, at every depth.
  void read_back(Json& arguments) const;
  // `arguments` in the tool's own keys as the protocol is offered them.
  void offer(Json& arguments) const;

 private:
  std::map<std::string, std::string, std::less<>> offered_;  // By the tool's own key.
  std::map<std::string, std::string, std::less<>> own_;      // By the offered key.
};

// `arguments` of a call made with a schema that `schema_for_protocol` turned into text, in the
// types that `schema` declares: a string where it declares an enum of other values becomes the
// value whose JSON text it is, and one where it declares a number or a boolean becomes the value
// it spells. Anything else stays as it is.
void read_back_declared_types(const Json& schema, Json& arguments);

}  // namespace zelvane::providers
