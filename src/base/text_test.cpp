/*
 * Checks the text and UTF-8 helpers on non-ASCII white space, letters and damaged bytes.
 */
#include "base/text.h"

#include "base/utf8.h"
#include "testing/expect.h"

namespace zelvane::testing {
namespace {

TEST(Text, KnowsUnicode) {
  EXPECT_EQ(trim("\u3000\t a\u00A0b \u2028"), "a\u00A0b");
  EXPECT_THAT(split_words(" a\u3000中 "), ElementsAre("a", "中"));
  EXPECT_EQ(collapse_white_space("\u2028 a\u3000中\n\t b\u00A0 "), "a 中 b");
  EXPECT_EQ(collapse_white_space(" \r\n"), "");
  EXPECT_THAT(split_lines("a\r\n\nb\r"), ElementsAre("a", "", "b\r"));
  // The sigma that ends a word takes its final form, which depends on the letters around it.
  EXPECT_EQ(to_lower("İΣ AΣ"), "i̇ς aς");
  // The sequence cut short becomes one replacement, the four bytes after the blank one each.
  EXPECT_EQ(repair_utf8("a\xF0\x9F\x98 \xC0\x80\xED\xA0"), "a\uFFFD \uFFFD\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(first_chars("中文ab", 3), "中文a");
  EXPECT_EQ(last_chars("ab中文", 3), "b中文");
  EXPECT_EQ(first_bytes("中文", 5), "中");
}

}  // namespace
}  // namespace zelvane::testing
