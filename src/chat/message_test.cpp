#include "chat/message.h"

#include "testing/expect.h"

namespace zelvane::chat {
namespace {

using namespace testing;
using TextPair = std::pair<std::string_view, std::string_view>;

TEST(Messages, AreWrittenBackInOneForm) {
  const TextPair cases[] = {
      {" [] ", "[]"},
      {R"([{"extra":[1],"tool_calls":null,"role":{"user":null}}])",
       R"([{"role":"user","content":""}])"},
      {R"([["tool","c","r",[],"id"]])",
       R"([{"role":"tool","content":"c","reasoning_content":"r","tool_calls":[],"tool_call_id":"id"}])"}};
  for (const auto& [given, written] : cases) {
    EXPECT_EQ(write_messages_json(must(parse_messages_json(given))), written);
  }
}

TEST(Messages, KeepTheKindOfTheirToolArguments) {
  const TextPair cases[] = {{R"(,{"b": 1, "a": [2.0], "b": 3})", R"({"a":[2.0],"b":3})"},
                            {R"(,"{\"b\": 1, \"a\": 2}")", R"("{\"b\": 1, \"a\": 2}")"},
                            {R"(,"null")", R"("null")"},
                            {"", "null"}};
  for (const auto& [given, written] : cases) {
    const auto calls = must(parse_tool_calls_json(fmt::format(R"([["i","n"{}]])", given)));
    EXPECT_EQ(write_tool_calls_json(calls),
              fmt::format(R"([{{"id":"i","name":"n","arguments":{}}}])", written));
  }
}

TEST(Messages, AreRefusedWholeAtTheFirstProblem) {
  const TextPair cases[] = {
      {" ", "EOF while parsing a value"},
      {"[] []", "trailing characters"},
      {R"([{"role":"user"},{}])", "missing field `role`"},
      {R"([{"role":"User"}])",
       "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool`"},
      {R"([{"role":"user","content":null}])", "invalid type: null, expected a string"},
      {R"([["user","",null,null]])",
       "invalid length 4, expected struct OpenAiMessage with 5 elements"},
      {R"([{"role":"assistant","tool_calls":[{}]}])", "missing field `id`"}};
  for (const auto& [text, problem] : cases) {
    EXPECT_THAT(error_of(parse_messages_json(text)).message(), StartsWith(std::string(problem)));
  }
}

}  // namespace
}  // namespace zelvane::chat
