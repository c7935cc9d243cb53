#pragma once

#include <string_view>

#include "base/json_fwd.h"

namespace zelvane::providers {

// The rules by which a protocol checks the parameters of the tools on offer. A service refuses
// the whole request over one schema that breaks them, wherever in it that is.
enum class SchemaRules {
  // An array says what its items are.
  OpenAi,
  // The same, and only the keywords and values of Gemini's subset of the schema language, with one
  // type each.
  Gemini,
  // No combination of schemas at the top: the parameters are one object schema.
  MessagesApi,
};

// `schema` in a form that `rules` accept at every depth, with what they do not take told in words
// of the description where it says something to the model. An array without `items` takes any
// items. For Gemini a keyword it does not know is told in the description, a list of types becomes
// one type that may be null, a format it does not take is told too, and an enum of other values
// than strings becomes an enum of their texts (or, where two share a text, words of the
// description). For the Messages API an `allOf`, `anyOf` or `oneOf` at the top becomes one object
// schema with the properties of its parts. Each change but the silent removal of `$schema` and
// `additionalProperties`, which Gemini never takes, is logged as a warning naming `tool`.
Json schema_for_protocol(std::string_view tool, const Json& schema, SchemaRules rules);

// `arguments` of a call made with a schema that `schema_for_protocol` turned into text, in the
// types that `schema` declares: a string where it declares an enum of other values becomes the
// value whose JSON text it is, and one where it declares a number or a boolean becomes the value
// it spells. Anything else stays as it is.
void read_back_declared_types(const Json& schema, Json& arguments);

}  // namespace zelvane::providers
