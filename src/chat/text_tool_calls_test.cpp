#include "chat/text_tool_calls.h"

#include "testing/expect.h"

namespace zelvane::chat {
namespace {

using namespace zelvane::testing;

const std::string START(TOOL_CALLS_START_MARKER);
const std::string END(TOOL_CALLS_END_MARKER);

const std::string CALL = R"([{"name":"ls"}])";

TEST(TextToolCalls, OnlyAMarkedArrayWithANamedCallRuns) {
  for (const std::string& text :
       {"`" + START + CALL + END + "`", "~~~\n" + START + CALL, CALL + END, START + END,
        START + "{}" + END, START + "[1," + END, START + CALL + " and then some prose",
        START + "[]" + END, START + R"([{"id":"a"},{"name":" "},{"name":1},2])" + END}) {
    EXPECT_FALSE(extract_text_tool_calls(text)) << text;
  }
}

TEST(TextToolCalls, TheTextAroundTheBlocksIsKept) {
  const std::pair<std::string, std::string> cases[] = {
      {START + CALL + END, ""},
      {" before\n" + START + "\u3000" + CALL + "\n" + END + "\u00a0after ", "before\n\nafter"},
      {"before " + START + CALL, "before"},
      {END + START + CALL + END, END},
      {START + CALL + END + START + "{}" + END, START + "{}" + END},
      // A block that runs nothing stays as it was written.
      {START + "[]" + END + " then " + START + CALL, START + "[]" + END + " then"},
      {"```\n" + START + CALL + END + "\n```\nthen " + START + CALL,
       "```\n" + START + CALL + END + "\n```\nthen"},
      {"> ```\n> " + START + CALL + END + "\n>\n> ```\n" + START + CALL,
       "> ```\n> " + START + CALL + END + "\n>\n> ```"},
  };
  for (const auto& [text, outside] : cases) {
    const auto found = extract_text_tool_calls(text);
    ASSERT_TRUE(found) << text;
    EXPECT_EQ(found->outside_text, outside);
    EXPECT_THAT(found->calls, ElementsAre(::testing::Field(&TextToolCall::name, "ls")));
  }
}

TEST(TextToolCalls, EveryNamedElementGivesACall) {
  const auto found = extract_text_tool_calls(START + R"([
      {"id": "1", "name": "a", "arguments": "{ \"z\": 1 }"},
      {"id": "", "name": "", "arguments": {"b": [1, 2], "a": null}},
      {"id": 3, "name": "b", "arguments": null},
      {"name": "c", "arguments": {"b": [1, 2], "a": null}},
      5])");
  ASSERT_TRUE(found);
  EXPECT_THAT(
      found->calls,
      ElementsAre(TextToolCall{"1", "a", R"({ "z": 1 })"}, TextToolCall{std::nullopt, "b", "null"},
                  TextToolCall{std::nullopt, "c", R"({"a":null,"b":[1,2]})"}));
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
