#pragma once

#include <string_view>

#include "base/json_fwd.h"

namespace zelvane::providers {

// The rules by which a protocol checks the parameters of the tools on offer. A service refuses
// the whole request over one schema that breaks them, wherever in it that is.
enum class SchemaRules {
  // An array says what its items are.
  OpenAi,
  // The same, and only the keywords of Gemini's subset of the schema language, with one type each.
  Gemini,
};

// `schema` in a form that `rules` accept at every depth. An array without `items` takes any items;
// for Gemini a keyword it does not know is left out and a list of types becomes one type that may
// be null. Each change but the silent removal of `$schema` and `additionalProperties`, which
// Gemini never takes, is logged as a warning naming `tool`.
Json schema_for_protocol(std::string_view tool, const Json& schema, SchemaRules rules);

}  // namespace zelvane::providers
