#include "providers/tool_schema.h"

#include "base/json.h"
#include "testing/expect.h"

namespace zelvane::providers {
namespace {

using namespace testing;

Json json_of(std::string_view text) { return must(parse_json(text)); }

TEST(ToolSchema, TakesWhatEachProtocolRefusesIntoOneFormThatItTakes) {
  struct Case {
    SchemaRules rules;
    std::string_view given;
    std::string_view offered;
  };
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
       R"({"type":"array","items":{"type":["number","null"],"enum":[0.5,null]}})",
       R"({"type":"array","items":{"type":"string","nullable":true,"enum":["0.5","null"],
           "description":"Given as text; the value is of type number."}})"},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(schema_for_protocol("t", json_of(each.given), each.rules), json_of(each.offered))
        << each.given;
  }
}

TEST(ToolSchema, ReadsArgumentsBackByTheTypesDeclared) {
  const Json schema = json_of(R"({"type":"object","properties":{
      "level":{"type":"integer","enum":[1,2]},"on":{"type":"boolean"},
      "sizes":{"type":"array","items":{"type":"number"}},"name":{"type":"string"},
      "count":{"type":"integer"}},
      "anyOf":[{"properties":{"mode":{"enum":[0,1]}}}]})");
  Json arguments = json_of(R"({"level":"2","on":"true","sizes":["1.5",2],"name":"7",
                               "count":"7.5","other":"1","mode":"1"})");
  read_back_declared_types(schema, arguments);
  EXPECT_EQ(arguments, json_of(R"({"level":2,"on":true,"sizes":[1.5,2],"name":"7",
                                   "count":"7.5","other":"1","mode":1})"));
}

}  // namespace
}  // namespace zelvane::providers
