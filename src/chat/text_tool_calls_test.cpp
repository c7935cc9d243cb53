/*
 * Checks which answers yield calls, what text is left around the blocks, and that an answer reads
 * alike however it is cut. The early tests hand whole texts to `extract_text_tool_calls`.
 * `scanned` drives `AnswerScanner` itself, once with the whole answer and once byte by byte, and
 * the last test puts one table through both functions.
 */
#include "chat/text_tool_calls.h"

#include "testing/expect.h"

namespace zelvane::chat {
namespace {

using namespace zelvane::testing;

const std::string START(TOOL_CALLS_START_MARKER);
const std::string END(TOOL_CALLS_END_MARKER);

const std::string CALL = R"([{"name":"ls"}])";

// Each text fails for its own reason, such as a code span, an unclosed fence, a missing start
// marker or broken JSON. The block followed by prose has no end marker, so it reaches to the end
// of the answer and is more than an array.
TEST(TextToolCalls, OnlyAMarkedArrayWithANamedCallRuns) {
  for (const std::string& text :
       {"`" + START + CALL + END + "`", "~~~\n" + START + CALL, CALL + END, START + END,
        START + "{}" + END, START + "[1," + END, START + CALL + " and then some prose",
        START + "[]" + END, START + R"([{"id":"a"},{"name":" "},{"name":1},2])" + END}) {
    EXPECT_FALSE(extract_text_tool_calls(text)) << text;
  }
}

TEST(TextToolCalls, TheTextAroundTheBlocksIsKept) {
  // Prose loses its outer whitespace, U+00A0 included. U+3000 before the array does no harm,
  // though JSON itself does not allow it there. An end marker without a start is prose.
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
    // Exactly one call per case, so a block quoted in a fence must not add a second.
    EXPECT_THAT(found->calls, ElementsAre(::testing::Field(&TextToolCall::name, "ls")));
  }
}

// Three of the five elements give calls; the empty name and the bare 5 are passed over. The
// numeric id is dropped, and a null written out becomes `null`, not the `{}` of missing arguments.
// The object comes back compact, with `a` before `b`.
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

// The pieces an answer gives when it comes whole, and when it comes a byte at a time.
std::pair<std::vector<AnswerPiece>, std::vector<AnswerPiece>> scanned(std::string_view text) {
  const auto joined = [](std::vector<AnswerPiece> pieces) {
    std::vector<AnswerPiece> merged;
    for (AnswerPiece& piece : pieces) {
      // Where prose is split depends on the cuts, so neighbouring prose is merged before
      // comparing. Two blocks in a row stay two.
      if (!piece.is_block && !merged.empty() && !merged.back().is_block) {
        merged.back().text += piece.text;
      } else {
        merged.push_back(std::move(piece));
      }
    }
    return merged;
  };
  // Copies the pieces at once, since the span is valid only until the scanner's next call.
  const auto take = [](std::vector<AnswerPiece>& into, std::span<AnswerPiece> pieces) {
    into.insert(into.end(), pieces.begin(), pieces.end());
  };
  AnswerScanner whole;
  std::vector<AnswerPiece> at_once;
  take(at_once, whole.feed(text));
  take(at_once, whole.finish());
  AnswerScanner bytes;
  std::vector<AnswerPiece> one_by_one;
  // Each view covers a loop variable that is gone by the next byte, so the scanner must keep its
  // own copy of what it holds back.
  for (const char c : text) take(one_by_one, bytes.feed(std::string_view(&c, 1)));
  take(one_by_one, bytes.finish());
  return {joined(std::move(at_once)), joined(std::move(one_by_one))};
}

TEST(TextToolCalls, ListItemsHeadingsAndLineEndingsEndWhatTheyShould) {
  const std::string block = START + CALL + END;
  // The flag tells whether the block runs. With `# Notes` the heading ends the paragraph, so the
  // first backtick finds no partner and the block counts. With `#hash` the paragraph goes on, the
  // last backtick closes the span, and the block is code.
  const std::pair<std::string, bool> cases[] = {
      // The next item of a list is a container of its own, whatever its number.
      {"1. Make it:\n2. ```json\n   " + block + "\n   ```\n", false},
      {"1. a\n9. b\n10. ```\n    " + block + "\n    ```\n", false},
      {"1. Type ` to quote.\n2. Or `" + block + "`.\n", false},
      {"> 1. a\n> 2. ~~~\n>    " + block + "\n>    ~~~\n", false},
      // A paragraph that is no list item's is not broken by one that starts past 1.
      {"a `b\n2. " + block + " `", false},
      // Any line ending ends a line.
      {"Like this:\r~~~\r" + block + "\r~~~\r", false},
      {"Like this:\r\n~~~\r\n" + block + "\r\n~~~\r\n", false},
      {"Like this: ~~~\r\n" + block, true},
      // No code span reaches past the end of its paragraph.
      {"Type ` to quote\n# Notes\n" + block + " `", true},
      {"Type ` to quote\n***\n" + block + " `", true},
      {"Type ` to quote\n===\n" + block + " `", true},
      {"Type ` to quote\r---\r" + block + " `", true},
      {"Type ` to quote\n<div class=\"x\">\n" + block + " `", true},
      {"Type ` to quote\n<!-- note -->\n" + block + " `", true},
      {"Type ` to quote\n</Section>\n" + block + " `", true},
      {"Type ` to quote\n<SCRIPT>\n" + block + " `", true},
      {"1. Type ` to quote\n2. " + block + " `", true},
      // Lines that only look like those go on with the span.
      {"Type ` to quote\n#hash\n" + block + " `", false},
      {"Type ` to quote\n<span>\n" + block + " `", false},
      {"Type ` to quote\n<divider>\n" + block + " `", false},
      {"Type ` to quote\n== x\n" + block + " `", false},
      {"> Type ` to quote\n===\n" + block + " `", false},
  };
  for (const auto& [text, runs] : cases) {
    EXPECT_EQ(extract_text_tool_calls(text).has_value(), runs) << text;
    const auto [at_once, one_by_one] = scanned(text);
    EXPECT_EQ(at_once, one_by_one) << text;
  }
}

}  // namespace
}  // namespace zelvane::chat
