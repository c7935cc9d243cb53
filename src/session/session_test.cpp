#include "base/text.h"
#include "session/confirmation_keys.h"
#include "session/failure_class.h"
#include "session/held_text.h"
#include "testing/expect.h"

namespace zelvane::session {
namespace {

using namespace testing;
using Texts = std::vector<std::string>;

Texts shown(std::string_view text, std::size_t piece_size) {
  Texts texts;
  HeldText held([&](std::string each) { texts.push_back(std::move(each)); });
  for (std::size_t at = 0; at < text.size(); at += piece_size) {
    held.feed(text.substr(at, piece_size));
  }
  held.flush();
  return texts;
}

std::string marked(std::string text) {
  return replace_all(replace_all(text, "«", "<agent_tool_calls_json>"), "»",
                     "</agent_tool_calls_json>");
}

TEST(HeldText, ShowsProseAtOnceAndHoldsOnlyWhatTheNextPieceDecides) {
  const auto shown_after_each = [](std::initializer_list<std::string_view> pieces) {
    Texts texts;
    HeldText held([&](std::string each) { texts.push_back(std::move(each)); });
    for (const std::string_view piece : pieces) {
      held.feed(piece);
      texts.emplace_back("|");
    }
    held.flush();
    return texts;
  };
  EXPECT_THAT(shown_after_each({"abc", "é x"}), ElementsAre("abc", "|", "é x", "|"));
  EXPECT_THAT(shown_after_each({"é and <agent_to", "ol"}),
              ElementsAre("é and ", "|", "|", "<agent_tool"));
  EXPECT_THAT(shown_after_each({"a `b", "` c\n``", "`sh\n"}),
              ElementsAre("a `b", "|", "` c\n", "|", "```sh\n", "|"));
  // In a code span that may not close, only a marker waits for its end.
  EXPECT_THAT(shown_after_each({"a `b <agent_tool", marked("_calls_json>[]» c"), "` d"}),
              ElementsAre("a `b ", "|", "|", marked("«[]» c` d"), "|"));
}

TEST(HeldText, RendersBlocksWhereverThePiecesAreCut) {
  // ◊ is a block's call, and ✓ how it is shown when the block runs.
  const auto call = [](std::string text) {
    return replace_all(replace_all(text, "◊", R"([{"name":"ls"}])"), "✓", "\n- ls\n");
  };
  const std::pair<std::string, std::string> cases[] = {
      {R"(Look «[{"id":"c1","name":"ls","arguments":{"b":1,"a":2}}]» and go on)",
       "Look «\n- ls (id=c1)\n  {\n    \"a\": 2,\n    \"b\": 1\n  }\n» and go on"},
      {R"(«[{"id":"1"},{"name":"ls"}]»)", "«\n- ls\n»"},
      // What runs nothing is shown as it was written.
      {R"(«[{"id":""}]»«[]» »)", R"(«[{"id":""}]»«[]» »)"},
      {R"(« [{"a": 1}, {"b": [2], "c": 3}] and the end is !)",
       R"(« [{"a": 1}, {"b": [2], "c": 3}] and the end is !)"},
      {"«{ \"a\" :  1 }» x", "«{ \"a\" :  1 }» x"},
      // Markers quoted in code are text; a backtick that closes nothing quotes nothing.
      {"Like this:\n```json\n«◊»\n```\nor `«◊»`, ok? «◊»",
       "Like this:\n```json\n«◊»\n```\nor `«◊»`, ok? «✓»"},
      {"~~~~\n```\n«◊»\n~~~\n~~~~\n«◊»", "~~~~\n```\n«◊»\n~~~\n~~~~\n«✓»"},
      {"  ```\n«◊»", "  ```\n«◊»"},
      {"a ` b «◊» c", "a ` b «✓» c"},
      {"a ``b` «◊»``", "a ``b` «◊»``"},
      {"a `b\n\n«◊» `", "a `b\n\n«✓» `"},
      {"``` no `fence` «◊»", "``` no `fence` «✓»"},
      // A run that opens no span leaves the spans inside it as they are.
      {"``a `«◊»` b «◊»", "``a `«◊»` b «✓»"},
      {"`a ``«◊»`` b ` «◊»", "`a ``«◊»`` b ` «✓»"},
      {"`a «◊»\n```\n«◊»\n```", "`a «✓»\n```\n«◊»\n```"},
      // Fences stand in block quotes and list items, indented by them, until a line leaves them.
      {"- Like this:\n\n  ```json\n  «◊»\n\n  ```\n«◊»",
       "- Like this:\n\n  ```json\n  «◊»\n\n  ```\n«✓»"},
      {"1. a\n   - b\n\n     ~~~\n     «◊»\n\n     ~~~",
       "1. a\n   - b\n\n     ~~~\n     «◊»\n\n     ~~~"},
      {"> ~~~\n> «◊»\n>\n> ~~~\n«◊»", "> ~~~\n> «◊»\n>\n> ~~~\n«✓»"},
      {"> - ```\n>   «◊»\n>\n>   ```", "> - ```\n>   «◊»\n>\n>   ```"},
      {"> ```\n> x\n«◊»", "> ```\n> x\n«✓»"},
      {"- ```\n«◊»", "- ```\n«✓»"},
      {"    ```\n«◊»", "    ```\n«✓»"},
      {"\t```\n«◊»", "\t```\n«✓»"},
      {"Step\n2. ```\n«◊»\n```", "Step\n2. ```\n«✓»\n```"},
      // A span ends with its paragraph, in its containers too; a lazy line goes on with it.
      {"> `a\n>\n> «◊» `", "> `a\n>\n> «✓» `"},
      {"- `a\n- «◊» `", "- `a\n- «✓» `"},
      {"> `a\n«◊» `", "> `a\n«◊» `"},
      // An escaped backtick opens nothing; an escaped backslash escapes nothing.
      {"a \\`b «◊» c`", "a \\`b «✓» c`"},
      {"a \\\\`b «◊»`", "a \\\\`b «◊»`"},
      // However a blank line of a carriage return or a tab is cut, it ends the paragraph.
      {"a `b\r\n\r\n«◊» `", "a `b\r\n\r\n«✓» `"},
      {"a `b\n\t\n«◊» `", "a `b\n\t\n«✓» `"},
      {"a `b\n \r\n«◊» `", "a `b\n \r\n«✓» `"},
      {"```\r\n«◊»\r\n```\r\n«◊»", "```\r\n«◊»\r\n```\r\n«✓»"}};
  for (const auto& [text, expected] : cases) {
    for (const std::size_t piece_size : {1, 2, 3, 7, 24, 999}) {
      EXPECT_EQ(join(shown(marked(call(text)), piece_size), ""), marked(call(expected)))
          << text << " in pieces of " << piece_size;
    }
  }
}

TEST(ConfirmationKeys, CoverAllThatWouldAsk) {
  using enum ApprovalMode;
  using enum tools::ToolKind;
  config::BuiltinConfig builtin;
  builtin.core_browser.safe_read_only_commands = {"navigate", "evaluate"};
  browser::SessionUsage browser;
  browser.record_page(browser.session_key("tab"), "https://Site.test/page?q=1", Instant());

  const std::tuple<ApprovalMode, ToolCall, Texts> cases[] = {
      {ReadOnly, {"core_fetch", Fetch, R"({"url":"http://a/long"})", "http..."}, {"http://a/long"}},
      {Agent, {"core_fetch", Fetch, R"({"url":"http://a/long"})"}, {}},
      {Agent, {"core_browser", Browser, R"({"action":" Evaluate "})"}, {"browser:evaluate@*"}},
      {ReadOnly,
       {"core_browser", Browser, R"({"action":"evaluate","url":"https://u@A.test:8/x"})"},
       {"browser:evaluate@https://a.test:8"}},
      {Agent,
       {"core_browser", Browser, R"({"action":"evaluate","session_id":"tab"})"},
       {"browser:evaluate@https://site.test"}},
      {ReadOnly, {"core_browser", Browser, R"({"action":"navigate"})"}, {}},
      {ReadOnly,
       {"core_browser", Browser, R"({"action":"click"})", "click"},
       {"browser:click@* *"}},
      {ReadOnly,
       {"core_browser", Browser, R"({"action":"type","selector":"#q","session_id":"tab"})", "#q"},
       {"browser:type@https://site.test #q"}},
      {ReadOnly,
       {"core_browser", Browser, R"({"action":"type","selector":"#q","session_id":"other"})"},
       {"browser:type@* #q"}},
      {ReadOnly,
       {"core_browser", Browser, R"({"action":"type","selector":"#q","url":"https://b.test/x"})"},
       {"browser:type@https://b.test #q"}},
      {ReadOnly, {"remote", Mcp, "{}", "run a...z", "run a whole z"}, {"run a whole z"}},
      {ReadOnly, {"core_grep", Search, "{}", "*"}, {}}};
  for (const auto& [mode, call, keys] : cases) {
    EXPECT_EQ(confirmation_keys(call, mode, builtin, browser), keys) << call.arguments;
  }
}

TEST(FailureClass, TheRootCauseIsTheFirstMessageThatSaysSomething) {
  const Error step("Error reading stream chunk");
  EXPECT_EQ(error_root_cause(Error("reset").wrapped("cut").wrapped(step.message())), "cut");
  EXPECT_EQ(error_root_cause(step.wrapped("Tool execution failed")), "Tool execution failed");
}

TEST(FailureClass, ARefusedRequestIsReportedInTheProvidersWords) {
  const Error refused = Error("Ollama error 400 Bad Request: no tools; key sk-abcdefghijklmnopqrst")
                            .wrapped("LLM request rejected (invalid request error): look")
                            .wrapped("Agent execution failed");
  EXPECT_EQ(error_event_message(refused),
            "LLM request rejected (invalid request error): look: Ollama error 400 Bad Request: no "
            "tooREDACTED");
  const Error alone("LLM request rejected (invalid request error): look");
  EXPECT_EQ(error_event_message(alone.wrapped("Error reading")), alone.message());
  EXPECT_EQ(error_event_message(Error("deep").wrapped("cut")), "cut");
}

}  // namespace
}  // namespace zelvane::session
