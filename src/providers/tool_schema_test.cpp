/*
 * Checks the rewriting of tool schemas row by row against the expected output, and the way back
 * for the arguments of a call. One test runs schemas through `schema_for_protocol`, the second
 * turns text into declared types with `read_back_declared_types`, and the third takes arguments
 * through `PropertyKeys` in both directions. Both sides of a comparison are parsed first, so only
 * the JSON values count. The tests share no state, and both ways back start from the tool's own
 * schema, not from the rewritten one.
 */
#include "providers/tool_schema.h"

#include "base/json.h"
#include "testing/expect.h"

namespace zelvane::providers {
namespace {

using namespace testing;

// The layout of a literal is free outside its strings, as it gets parsed. JSON allows no raw line
// break inside a string, which is why long descriptions are pieced together from adjacent raw
// literals.
Json json_of(std::string_view text) { return must(parse_json(text)); }

// Folding a combination into the top is subtlest for `required`. Under allOf both parts hold, so
// [a] and [b] add up to [a, b]. Under oneOf only what the alternatives share is certain: [a, n]
// and [b, n] leave n, which joins the node's own z as [z, n]. In the anyOf row for OpenAI one
// alternative is {}, so nothing is shared, and `a` is offered without being required.
TEST(ToolSchema, TakesWhatEachProtocolRefusesIntoOneFormThatItTakes) {
  struct Case {
    SchemaRules rules;
    std::string_view given;
    // The whole expected schema, descriptions included, so a change in the words told to the model
    // fails the row too.
    std::string_view offered;
  };
  // A renamed key must differ from keys at other depths as well, not just from its siblings:
  // `filter[id]` would become `filter_id_`, but a member one level down has that name, so it is
  // offered as `filter_id__2`, and `required` follows. For Gemini the enum [0.5, null] becomes the
  // texts "0.5" and "null", while [1, "1"] would give the same text twice, with nothing to tell
  // them apart on the way back, so it is only described. A boolean `exclusiveMinimum` takes over
  // the number of `minimum`: 0 with true becomes `exclusiveMinimum` 0.
  const Case cases[] = {
      // For allOf, what any part requires; for oneOf, what every alternative does.
      {SchemaRules::MessagesApi,
       R"({"allOf":[{"properties":{"a":{"type":"string"}},"required":["a"]},
                    {"properties":{"b":{"type":"integer"}},"required":["b"]}]})",
       R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"integer"}},
           "required":["a","b"],"description":"The arguments must match each of these schemas: )"
       R"({\"properties\":{\"a\":{\"type\":\"string\"}},\"required\":[\"a\"]}; )"
       R"({\"properties\":{\"b\":{\"type\":\"integer\"}},\"required\":[\"b\"]}."})"},
      {SchemaRules::MessagesApi,
       R"({"required":["z"],"properties":{"z":{}},
           "oneOf":[{"properties":{"a":{}},"required":["a","n"]},{"required":["b","n"]}]})",
       R"({"type":"object","properties":{"z":{},"a":{}},"required":["z","n"],
           "description":"The arguments must match exactly one of these schemas: )"
       R"({\"properties\":{\"a\":{}},\"required\":[\"a\",\"n\"]}; {\"required\":[\"b\",\"n\"]}."})"},
      // A combination below the top is taken as it is.
      {SchemaRules::MessagesApi, R"({"type":"object","properties":{"a":{"anyOf":[{}]}}})",
       R"({"type":"object","properties":{"a":{"anyOf":[{}]}}})"},
      // Formats of numbers that Gemini takes stay; others, and enums of values whose texts are the
      // same, are told.
      {SchemaRules::Gemini,
       R"({"type":"object","properties":{"n":{"type":"integer","format":"int64"},
           "m":{"type":"integer","format":"uint8","description":"Small."},
           "e":{"enum":[1,"1"]},"d":{"type":"string","format":"date-time"}}})",
       R"({"type":"object","properties":{"n":{"type":"integer","format":"int64"},
           "m":{"type":"integer","description":"Small.\n\nFormat: uint8."},
           "e":{"description":"One of: 1, 1."},"d":{"type":"string","format":"date-time"}}})"},
      // What Gemini does not take is told.
      {SchemaRules::Gemini,
       R"({"type":"object","properties":{"k":{"const":"x"},
           "v":{"oneOf":[{"type":"string"}],"anyOf":[{"type":"integer","exclusiveMaximum":9}]}}})",
       R"({"type":"object","properties":{
           "k":{"description":"Further rules of the schema: const \"x\"."},
           "v":{"anyOf":[{"type":"integer",
                          "description":"Further rules of the schema: exclusiveMaximum 9."}],
                "description":"Further rules of the schema: oneOf [{\"type\":\"string\"}]."}}})"},
      {SchemaRules::Gemini,
       R"({"properties":{"a":{"type":"array","items":{"type":["number","null"],"enum":[0.5,null]}}}})",
       R"({"type":"object","properties":{"a":{"type":"array","items":{"type":"string",
           "nullable":true,"enum":["0.5","null"],
           "description":"Given as text; the value is of type number."}}}})"},
      // Every top is one object schema that lists its properties, for OpenAI.
      {SchemaRules::OpenAi, R"({"type":"object"})", R"({"type":"object","properties":{}})"},
      {SchemaRules::OpenAi, R"({"anyOf":[{"properties":{"a":{}},"required":["a"]},{}],
                                "enum":[{}]})",
       R"({"type":"object","properties":{"a":{}},"description":
           "The arguments must match at least one of these schemas: )"
       R"({\"properties\":{\"a\":{}},\"required\":[\"a\"]}; {}.\n\n)"
       R"(The arguments must also meet: enum [{}]."})"},
      // A tuple is draft 2020-12's prefixItems, or one schema for the items, told.
      {SchemaRules::MessagesApi,
       R"({"type":"object","properties":{"p":{"type":"array","items":[{"type":"number"},
           {"type":"string"}],"additionalItems":false,"minItems":2}}})",
       R"({"type":"object","properties":{"p":{"type":"array","prefixItems":[{"type":"number"},
           {"type":"string"}],"items":false,"minItems":2}}})"},
      {SchemaRules::OpenAi,
       R"({"type":"object","properties":{"p":{"type":"array","items":[{"type":"number"},
           {"type":"number"}]}}})",
       R"({"type":"object","properties":{"p":{"type":"array","items":{"type":"number"},
           "description":"The items are, in this order: {\"type\":\"number\"}; )"
       R"({\"type\":\"number\"}."}}})"},
      // References are spelt out, one that points nowhere told; values in older drafts' forms are rewritten.
      {SchemaRules::OpenAi,
       R"({"$defs":{"n":{"type":"integer","minimum":0,"exclusiveMinimum":true}},
           "properties":{"a":{"$ref":"#/$defs/n","description":"A."},
           "b":{"$ref":"#/definitions/gone"},"c":{"type":"string","required":true}}})",
       R"({"type":"object","properties":{
           "a":{"type":"integer","exclusiveMinimum":0,"description":"A."},
           "b":{"description":"Refers to `#/definitions/gone`, which the schema does not define."},
           "c":{"type":"string","description":"Further rules of the schema: required true."}}})"},
      // Keys outside the Messages API's pattern are offered in a form that fits.
      {SchemaRules::MessagesApi,
       R"({"type":"object","properties":{"filter[id]":{"type":"object","properties":{
           "$select":{},"filter_id_":{}},"required":["$select"]},"page size":{}},
           "required":["filter[id]"]})",
       R"({"type":"object","properties":{"filter_id__2":{"type":"object","properties":{
           "_select":{},"filter_id_":{}},"required":["_select"]},"page_size":{}},
           "required":["filter_id__2"]})"},
      // Gemini: `required` names only what its node defines, and an anyOf of such lists is told.
      {SchemaRules::Gemini,
       R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"},
           "l":{"type":"array","items":{"type":"object","required":["x"]}},
           "o":{"type":"object","properties":{"a":{}},
                "anyOf":[{"required":["a"]},{"required":["b"]}]}},
           "anyOf":[{"required":["a"]},{"required":["b"]}]})",
       R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"},
           "l":{"type":"array","items":{"type":"object","description":"Requires the members x."}},
           "o":{"type":"object","properties":{"a":{}},"description":
                "Further rules of the schema: anyOf [{\"required\":[\"a\"]},{\"required\":[\"b\"]}]."}},
           "description":"The arguments must match at least one of these schemas: )"
       R"({\"required\":[\"a\"]}; {\"required\":[\"b\"]}."})"},
  };
  for (const Case& each : cases) {
    // A mismatch does not end the test, so the remaining rows still run. The input is added to the
    // message because the source line is the same for each row.
    EXPECT_EQ(schema_for_protocol("t", json_of(each.given), each.rules), json_of(each.offered))
        << each.given;
  }
}

TEST(ToolSchema, ReadsArgumentsBackByTheTypesDeclared) {
  // `mode` is declared only inside a part of the anyOf, so its type is found only if the
  // combinations are searched along with the top's own properties.
  const Json schema = json_of(R"({"type":"object","properties":{
      "level":{"type":"integer","enum":[1,2]},"on":{"type":"boolean"},
      "sizes":{"type":"array","items":{"type":"number"}},"name":{"type":"string"},
      "count":{"type":"integer"}},
      "anyOf":[{"properties":{"mode":{"enum":[0,1]}}}]})");
  // The values that must stay put matter as much as those that change: "7" is a valid number but
  // `name` is declared a string, "7.5" is no integer, `other` is not declared at all, and the 2 in
  // `sizes` is a number already.
  Json arguments = json_of(R"({"level":"2","on":"true","sizes":["1.5",2],"name":"7",
                               "count":"7.5","other":"1","mode":"1"})");
  read_back_declared_types(schema, arguments);
  EXPECT_EQ(arguments, json_of(R"({"level":2,"on":true,"sizes":[1.5,2],"name":"7",
                                   "count":"7.5","other":"1","mode":1})"));
}

TEST(ToolSchema, ReadsRenamedKeysBackAtEveryDepthAndOffersThemAgain) {
  // `page size` can be reached only through the array's items and then the reference, so both have
  // to be followed to find it. No other key here reads `filter_id_`, so that form needs no number
  // at the end.
  const Json schema = json_of(R"({"properties":{"filter[id]":{"type":"array","items":{
      "$ref":"#/$defs/f"}},"ok":{}},"$defs":{"f":{"properties":{"page size":{}}}}})");
  const PropertyKeys keys(schema, SchemaRules::MessagesApi);
  // OpenAI's rules set no pattern for keys, so the same schema gives an empty mapping.
  EXPECT_TRUE(PropertyKeys(schema, SchemaRules::OpenAi).empty());
  // `ok` declares no members, yet the `filter_id_` inside it is expected to change too. The
  // mapping goes by the key alone and not by its place, which works only as long as an offered
  // form is unlike the schema's other keys.
  Json arguments = json_of(R"({"filter_id_":[{"page_size":1}],"ok":{"filter_id_":2}})");
  keys.read_back(arguments);
  EXPECT_EQ(arguments, json_of(R"({"filter[id]":[{"page size":1}],"ok":{"filter[id]":2}})"));
  // Works on the object just read back, so the last comparison shows that the two directions undo
  // each other.
  keys.offer(arguments);
  EXPECT_EQ(arguments, json_of(R"({"filter_id_":[{"page_size":1}],"ok":{"filter_id_":2}})"));
}

}  // namespace
}  // namespace zelvane::providers
