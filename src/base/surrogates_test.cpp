#include "base/surrogates.h"

#include "testing/expect.h"

namespace zelvane::testing {
namespace {

TEST(Surrogates, APairCutBetweenTwoTextsIsJoinedInTheSecond) {
  struct Case {
    std::string earlier;
    std::string later;
    std::string joined_earlier;
    std::string joined_later;
    bool held = false;  // The earlier text ends a string with a lone first half.
  };
  const Case cases[] = {
      {R"({"t":"ok \ud83d"})", R"({"t":"\ude00 end"})", R"({"t":"ok "})",
       R"({"t":"\ud83d\ude00 end"})", true},
      // Only halves at the edges of strings belong together.
      {R"({"t":"ok \ud83d"})", R"({"t":"x\ude00"})", R"({"t":"ok \ud83d"})", R"({"t":"x\ude00"})",
       true},
      {R"({"t":"\ud83d ok"})", R"({"t":"\ude00"})", R"({"t":"\ud83d ok"})", R"({"t":"\ude00"})"},
      // An escaped backslash starts no escape, and a whole pair is no half.
      {R"({"t":"ok \\ud83d"})", R"({"t":"\ude00"})", R"({"t":"ok \\ud83d"})", R"({"t":"\ude00"})"},
      {R"({"t":"\ud83d\ude00"})", R"({"t":"\ude00"})", R"({"t":"\ud83d\ude00"})",
       R"({"t":"\ude00"})"},
  };
  for (Case each : cases) {
    SCOPED_TRACE(each.earlier + " " + each.later);
    EXPECT_EQ(ends_string_with_high_half(each.earlier), each.held);
    join_split_surrogate(each.earlier, each.later);
    EXPECT_EQ(each.earlier, each.joined_earlier);
    EXPECT_EQ(each.later, each.joined_later);
  }
}

}  // namespace
}  // namespace zelvane::testing
