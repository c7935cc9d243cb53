/*
 * Parses chat messages and tool calls from JSON and compares what is written back, or the error,
 * with literal text. The last test instead has eight threads request the same chain of memos from
 * one shared message, half of them from each end. It keeps the addresses they got, joins the
 * threads, and only then reads the values through those addresses.
 */
#include "chat/message.h"

#include <latch>
#include <thread>
#include <utility>
#include <vector>

#include "testing/expect.h"

namespace zelvane::chat {
namespace {

using namespace testing;
using TextPair = std::pair<std::string_view, std::string_view>;

TEST(Messages, AreWrittenBackInOneForm) {
  // An unknown field is dropped, a null `tool_calls` counts as absent, and missing content becomes
  // an empty string. A message may also be an array, its fields then told apart by position alone.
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
  // An object is written anew: of the two `b` values the last, 3, stays, and 2.0 does not turn
  // into 2. A string keeps its inner spacing and key order, and "null" in quotes stays distinct
  // from absent arguments.
  const TextPair cases[] = {{R"(,{"b": 1, "a": [2.0], "b": 3})", R"({"a":[2.0],"b":3})"},
                            {R"(,"{\"b\": 1, \"a\": 2}")", R"("{\"b\": 1, \"a\": 2}")"},
                            {R"(,"null")", R"("null")"},
                            {"", "null"}};
  for (const auto& [given, written] : cases) {
    // Each given text brings its own leading comma, so the empty one leaves a valid array of two
    // elements.
    const auto calls = must(parse_tool_calls_json(fmt::format(R"([["i","n"{}]])", given)));
    EXPECT_EQ(write_tool_calls_json(calls),
              fmt::format(R"([{{"id":"i","name":"n","arguments":{}}}])", written));
  }
}

TEST(Messages, AreRefusedWholeAtTheFirstProblem) {
  // A valid first message does not save the second: the whole parse fails.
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

// A kind of memo; the later kinds are built from the one before, of the same message.
template <std::size_t N>
struct Derived {
  explicit Derived(const SharedMessage& message) {
    if constexpr (N > 0) {
      // Requests another memo of the message while this one is still being built, so `memo` must
      // allow nested calls. With five characters of content, kind 3 ends up as 5 + 3 = 8.
      value = message.memo<Derived<N - 1>>().value + 1;
    } else {
      value = message.content.size();
    }
  }
  std::size_t value = 0;
};

// More kinds than a message has slots for, so that the last ones share its list.
constexpr std::size_t KINDS = 40;

// Takes every kind of memo of the message, from the first kind or from the last.
template <std::size_t... N>
std::vector<const void*> memos_of(const SharedMessage& message, bool from_last,
                                  std::index_sequence<N...>) {
  std::vector<const void*> found(KINDS);
  const auto take = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    found[K] = &message.memo<Derived<K>>();
  };
  // From the last, kind 39 comes first and its constructor pulls in all the lower ones.
  if (from_last) {
    (take(std::integral_constant<std::size_t, KINDS - 1 - N>()), ...);
  } else {
    (take(std::integral_constant<std::size_t, N>()), ...);
  }
  return found;
}

// What each memo that was given out holds, read after every thread is done.
template <std::size_t... N>
std::vector<std::size_t> values_of(const std::vector<const void*>& found,
                                   std::index_sequence<N...>) {
  // The cast is valid only because slot N was filled with a `Derived<N>`.
  return {static_cast<const Derived<N>*>(found[N])->value...};
}

TEST(Messages, GiveEveryThreadMemosThatLastAsLongAsTheMessage) {
  constexpr int THREADS = 8;
  const auto kinds = std::make_index_sequence<KINDS>();
  for (std::size_t round = 0; round < 20; ++round) {
    const MessagePtr message = make_message(MessageRole::User, std::string(round, 'x'));
    std::vector<std::vector<const void*>> seen(THREADS);
    std::latch start(THREADS);
    {
      // Leaving this scope joins the threads, so `seen` is complete before it is read.
      std::vector<std::jthread> threads;
      for (int thread = 0; thread < THREADS; ++thread) {
        // `thread` is copied because the loop goes on changing it; each thread writes only its own
        // element of `seen`, so no lock is needed.
        threads.emplace_back([&, thread] {
          start.arrive_and_wait();
          seen[thread] = memos_of(*message, thread % 2 == 1, kinds);
        });
      }
    }
    std::vector<std::size_t> expected(KINDS);
    for (std::size_t kind = 0; kind < KINDS; ++kind) expected[kind] = round + kind;
    for (const auto& found : seen) EXPECT_EQ(values_of(found, kinds), expected);
    // Once built, the one memo of its kind.
    EXPECT_EQ(memos_of(*message, false, kinds), memos_of(*message, true, kinds));
  }
}

}  // namespace
}  // namespace zelvane::chat
