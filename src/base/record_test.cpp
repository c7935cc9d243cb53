/*
 * Sends JSON text through typed reads and back into text, and compares either the rewritten text
 * or the exact error message with its line and column. The record cases use a small struct and
 * enum declared here; the others exercise the parser, the untyped Json tree and the dump
 * functions.
 */
#include "base/record.h"

#include "base/json.h"
#include "testing/expect.h"

namespace zelvane::testing {
namespace {

// The order must match `enum_names`, since a name's index there is cast straight to the
// enumerator.
enum class Colour { Red, Green };

constexpr auto enum_names(Colour) { return std::to_array<std::string_view>({"red", "green"}); }

struct Sample {
  std::string name;
  // Stays 7 when the source has no `count`, as the first case below shows.
  std::uint32_t count = 7;
  std::optional<Colour> colour;
  std::vector<double> weights;

  static constexpr std::string_view NAME = "Sample";
  static constexpr auto fields() {
    // This order is also that of the elements in the array form and of the keys written.
    return std::tuple{field("name", &Sample::name).required(),
                      field("count", &Sample::count).alias("n"), field("colour", &Sample::colour),
                      field("weights", &Sample::weights)};
  }
};

// An error's message stands in for the text, so one table can hold successes and failures alike.
template <class T>
std::string round_trip(std::string_view text) {
  const auto value = read_json_text<T>(text);
  return value ? write_json_text(*value) : value.error().message();
}

TEST(Record, ReadsBothFormsAndSaysWhereItFails) {
  // In the duplicate case, column 10 of the second line is the 2 itself, not its key. 4294967296
  // is 2^32, one more than a u32 holds, and 8.0 is refused for an integer although it is whole.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"x":[{}],"name":"a","colour":null})", R"({"name":"a","count":7,"weights":[]})"},
      {R"(["a",1,{"green":null},[1,1e-7,1e16]])",
       R"({"name":"a","count":1,"colour":"green","weights":[1.0,1e-7,1e16]})"},
      {R"({"count":1})", "missing field `name` at line 1 column 1"},
      {"{\"name\":\"a\\\"\",\"n\":1,\n \"count\":2}",
       "duplicate field `count` at line 2 column 10"},
      {R"({"name":"a","n":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"name":"a","n":8.0})",
       "invalid type: floating point `8.0`, expected u32 at line 1 column 17"},
      {R"({"name":123456789012})", "invalid type: integer, expected a string at line 1 column 9"},
      {R"({"name":"a","weights":[1,"sk-secret"]})",
       "invalid type: string, expected f64 at line 1 column 26"},
      {R"(["a",1,"Red"])",
       "unknown variant `Red`, expected one of `red`, `green` at line 1 column 8"},
      {R"(["a",1,null,[],0])", "trailing characters at line 1 column 16"},
      {"[]", "invalid length 0, expected struct Sample with 4 elements at line 1 column 1"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(round_trip<Sample>(text), expected) << text;
}

TEST(Json, RefusesBrokenTextWithoutQuotingIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"key": sk-secret})", "expected value at line 1 column 9"},
      {R"({"key": "sk-secret)", "EOF while parsing a string at line 1 column 18"},
      {"{\"a\":1,\n}", "trailing comma at line 2 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 1"},
      {R"(["\ud83d\ude00", "\udc00"])", "invalid unicode code point at line 1 column 18"},
      {R"(["a\nb", "\uDc00"])", "invalid unicode code point at line 1 column 10"},
      {"[1e999]", "number out of range at line 1 column 2"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"("a\x")", "invalid escape at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {std::string(1'000'000, '['), "recursion limit exceeded at line 1 column 128"},
      {std::string(200, '[') + std::string(200, ']'),
       "recursion limit exceeded at line 1 column 128"},
  };
  // Both long runs of brackets fail at the 128th, whether or not they are closed later.
  for (const auto& [text, expected] : cases) EXPECT_EQ(round_trip<Json>(text), expected);
}

TEST(Json, WritesSortedKeysAndKeepsTheLastOfARepeatedOne) {
  // `b` comes twice and the string replaces the 1, where a record would refuse the repeat.
  // 18446744073709551615 is the largest unsigned 64-bit integer and stays exact, while 1e2 is a
  // floating number and comes back as 100.0.
  const std::string text =
      R"({"b":1,"a":[-1,18446744073709551615,1e2,true],"b":"é\u0000\n\u001f/"})";
  const std::string expected =
      R"({"a":[-1,18446744073709551615,100.0,true],"b":"é\u0000\n\u001f/"})";
  JsonDocument document;
  EXPECT_EQ(must(document.parse(text)).dump(), expected);
  EXPECT_EQ(round_trip<Json>(text), expected);
  // 10^20 does not fit in 64 bits, so it comes back as a floating number.
  EXPECT_EQ(round_trip<Json>("[100000000000000000000]"), "[1e20]");
  // The first two bytes of a three-byte character, cut off by the end, become a single U+FFFD.
  EXPECT_EQ(dump_json("a\xE4\xB8"), "\"a\uFFFD\"");
  EXPECT_EQ(dump_json_pretty(must(parse_json(R"({"a":[1,{}],"b":[]})"))),
            "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}");
}

}  // namespace
}  // namespace zelvane::testing
