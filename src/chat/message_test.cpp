#include "chat/message.h"

#include <thread>
#include <utility>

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

// A memo kind for each number, so that there are more kinds than slots.
template <int N>
struct Numbered {
  explicit Numbered(const SharedMessage& message)
      : text(fmt::format("{} {}", N, message.content)) {}
  std::string text;
};

template <int... N>
std::vector<std::string> numbered_memos(const SharedMessage& message,
                                        std::integer_sequence<int, N...>) {
  return {message.memo<Numbered<N>>().text...};
}

TEST(Messages, KeepOneMemoOfEachKindHoweverManyKindsAndThreads) {
  const auto message = make_message(MessageRole::User, "m");
  std::vector<std::vector<std::string>> seen(8);
  {
    std::vector<std::jthread> threads;
    for (auto& each : seen) {
      threads.emplace_back(
          [&] { each = numbered_memos(*message, std::make_integer_sequence<int, 40>()); });
    }
  }
  for (const auto& each : seen) EXPECT_EQ(each, seen.front());
  EXPECT_EQ(seen.front().back(), "39 m");
  // The same object every time, and every kind its own.
  EXPECT_EQ(&message->memo<Numbered<3>>(), &message->memo<Numbered<3>>());
  EXPECT_EQ(&message->memo<Numbered<33>>(), &message->memo<Numbered<33>>());
  EXPECT_NE(message->memo<Numbered<3>>().text, message->memo<Numbered<33>>().text);
}

}  // namespace
}  // namespace zelvane::chat
