/*
 * Checks how `with_wire_call_ids` rewrites the ids and names of a history's calls, and that
 * results can still be traced to their calls afterwards. Each test parses a history from JSON,
 * sends it through that function and compares the outcome with hand-written expectations. The
 * first test is about ids, including ones that repeat, run long or are empty. The second is about
 * names under each `CallNameRule`, and feeds the rewritten history to `CallNamesById`.
 */
#include "providers/history_reading.h"

#include "testing/expect.h"

namespace zelvane::providers {
namespace {

using namespace testing;

// Each message as "a:id,id" or "t:id", for the ids it makes or answers.
std::vector<std::string> ids_in(chat::HistoryView messages) {
  std::vector<std::string> lines;
  for (const chat::MessagePtr& message : messages) {
    if (message->role == chat::MessageRole::Tool) {
      lines.push_back("t:" + message->tool_call_id.value_or("-"));
      continue;
    }
    std::string line = "a:";
    for (const chat::OpenAiToolCall& call : message->calls()) {
      // "a:" is two characters long, so the first id gets no comma in front of it.
      line.append(line.size() > 2 ? "," : "").append(call.id);
    }
    lines.push_back(line);
  }
  return lines;
}

TEST(WireCallIds, AreUniqueShortAndPlainAndStillPairEachResultWithItsCall) {
  const std::string long_id(50, 'l');
  // The text goes through `fmt::format`, so each brace of the JSON is doubled, and `{0}` puts the
  // same 50-letter id into a call and into its result.
  const chat::History history = must(chat::parse_messages_json(fmt::format(
      R"([{{"role":"assistant","content":"","tool_calls":[
            {{"id":"call_ls","name":"ls","arguments":{{}}}},
            {{"id":"functions.view:0","name":"view","arguments":{{}}}}]}},
          {{"role":"tool","content":"a","tool_call_id":"call_ls"}},
          {{"role":"tool","content":"b","tool_call_id":"functions.view:0"}},
          {{"role":"assistant","content":"","tool_calls":[
            {{"id":"call_ls","name":"ls","arguments":{{}}}},
            {{"id":"{0}","name":"ls","arguments":{{}}}},
            {{"id":"","name":"ls","arguments":{{}}}}]}},
          {{"role":"tool","content":"c","tool_call_id":"call_ls"}},
          {{"role":"tool","content":"d","tool_call_id":"{0}"}}])",
      long_id)));
  const chat::History sent = with_wire_call_ids(history, CallNameRule::Plain, {});
  // The empty id becomes "call_" and "ls", but "call_ls" and "call_ls_2" are taken by then, so it
  // ends as "call_ls_3". Result "c" follows the second "call_ls" and so takes that call's new id,
  // not the first one's.
  EXPECT_THAT(ids_in(sent),
              ElementsAre("a:call_ls,functions_view_0", "t:call_ls", "t:functions_view_0",
                          "a:call_ls_2," + long_id.substr(0, 40) + ",call_ls_3", "t:call_ls_2",
                          "t:" + long_id.substr(0, 40)));
  // What fits stays as it is, and the stored history is untouched.
  EXPECT_EQ(sent[1], history[1]);
  EXPECT_EQ(history[3]->calls()[0].id, "call_ls");
  // A copy is made once, so that its wire text is too.
  EXPECT_EQ(with_wire_call_ids(history, CallNameRule::Plain, {})[3], sent[3]);
}

TEST(WireCallNames, FollowTheRuleOfTheProtocolAndStayApartFromNamesThatDo) {
  // No formatting here, so braces stand single. The backslashes belong to the JSON: its parser
  // turns `\n` into the line feed that ends the bare marker.
  const chat::History history = must(chat::parse_messages_json(
      R"([{"role":"assistant","content":"","tool_calls":[
            {"id":"a","name":"core view","arguments":{}},
            {"id":"b","name":"core_view","arguments":{}},
            {"id":"c","name":"repo.open:file","arguments":{}},
            {"id":"d","name":"9lives","arguments":{}},
            {"id":"e","name":"","arguments":{}}]},
          {"role":"tool","content":"x","tool_call_id":"a"},
          {"role":"user","content":"ToolResult:\n{\"tool_call_id\":\"c\",\"stdout\":\"y\"}"}])"));
  const auto names_of = [](const chat::History& sent) {
    std::vector<std::string> names;
    for (const chat::OpenAiToolCall& call : sent[0]->calls()) names.push_back(call.name);
    return names;
  };
  // "core view" would become "core_view", but a later call has that name already and keeps it, so
  // the earlier one is numbered.
  EXPECT_THAT(names_of(with_wire_call_ids(history, CallNameRule::Plain, {})),
              ElementsAre("core_view_2", "core_view", "repo_open_file", "9lives", "unknown"));
  const chat::History sent = with_wire_call_ids(history, CallNameRule::Gemini, {});
  // This rule lets "." and ":" through but no leading digit, hence "_9lives".
  EXPECT_THAT(names_of(sent),
              ElementsAre("core_view_2", "core_view", "repo.open:file", "_9lives", "unknown"));
  EXPECT_EQ(with_wire_call_ids(history, CallNameRule::Any, {})[0], history[0]);

  // A result finds the name of its call, behind a marker too.
  const CallNamesById names(sent);
  EXPECT_EQ(names.answered_by(*sent[1]), "core_view_2");
  // This result is a user message, so its call id "c" comes from the JSON behind the marker.
  EXPECT_EQ(names.answered_by(*sent[2]), "repo.open:file");
}

}  // namespace
}  // namespace zelvane::providers
