#include "chat/text_tool_calls.h"

#include "testing/expect.h"

namespace zelvane::chat {
namespace {

using namespace zelvane::testing;

const std::string START(TOOL_CALLS_START_MARKER);
const std::string END(TOOL_CALLS_END_MARKER);

TEST(TextToolCalls, OnlyAMarkedArrayIsABlock) {
  for (const std::string& text :
       {"`" + START + "[1]" + END + "`", "~~~\n" + START + "[1]", "[]" + END, START + END,
        START + "{}" + END, START + "[1," + END, START + "[] and then some prose"}) {
    EXPECT_FALSE(extract_text_tool_calls(text)) << text;
  }
}

TEST(TextToolCalls, TheTextAroundTheBlocksIsKept) {
  const std::pair<std::string, std::string> cases[] = {
      {START + "[]" + END, ""},
      {" before\n" + START + "\u3000[]\n" + END + "\u00a0after ", "before\n\nafter"},
      {"before " + START + "[]", "before"},
      {END + START + "[]" + END, END},
      {START + "[]" + END + START + "{}" + END, START + "{}" + END},
      {"```\n" + START + "[]" + END + "\n```\nthen " + START + "[]",
       "```\n" + START + "[]" + END + "\n```\nthen"},
  };
  for (const auto& [text, outside] : cases) {
    const auto found = extract_text_tool_calls(text);
    ASSERT_TRUE(found) << text;
    EXPECT_EQ(found->outside_text, outside);
    EXPECT_THAT(found->calls, IsEmpty());
  }
}

TEST(TextToolCalls, EveryElementGivesACall) {
  const auto found = extract_text_tool_calls(START + R"([
      {"id": "1", "name": "a", "arguments": "{ \"z\": 1 }"},
      {"id": "", "name": "", "arguments": {"b": [1, 2], "a": null}},
      {"id": 3, "name": 4, "arguments": null},
      5])");
  ASSERT_TRUE(found);
  EXPECT_THAT(found->calls, ElementsAre(TextToolCall{"1", "a", R"({ "z": 1 })"},
                                        TextToolCall{"", "", R"({"a":null,"b":[1,2]})"},
                                        TextToolCall{std::nullopt, "unknown", "null"},
                                        TextToolCall{std::nullopt, "unknown", "{}"}));
}

TEST(TextToolCalls, TheCallsOfEveryBlockComeInOrder) {
  const auto found = extract_text_tool_calls("a " + START + R"([{"name":"x"}])" + END + " b " +
                                             START + R"([{"name":"y"},{"name":"z"}])" + END);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->outside_text, "a\n\nb");
  EXPECT_THAT(found->calls, ElementsAre(::testing::Field(&TextToolCall::name, "x"),
                                        ::testing::Field(&TextToolCall::name, "y"),
                                        ::testing::Field(&TextToolCall::name, "z")));
}

}  // namespace
}  // namespace zelvane::chat
