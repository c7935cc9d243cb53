#include "base/shorten.h"

#include "base/charset.h"
#include "testing/expect.h"

namespace zelvane {
namespace {

TEST(Shorten, CutsByColumnsBetweenGraphemes) {
  EXPECT_EQ(truncate_to_width("abcdefgh", 8), "abcdefgh");
  EXPECT_EQ(truncate_to_width("abcdefghi", 8), "abcde...");
  EXPECT_EQ(truncate_to_width("一二三四五", 10), "一二三四五");
  EXPECT_EQ(truncate_to_width("一二三四五六", 10), "一二三...");
  EXPECT_EQ(split_at_width("ae\u0301b", 2).first, "ae\u0301");
  EXPECT_EQ(split_at_width("±±", 3).first, "±");
  EXPECT_EQ(split_at_width("👩\u200D💻x", 2).second, "x");
  EXPECT_EQ(split_at_width("一", 1).first, "");
}

TEST(Shorten, CompactsToOneLine) {
  EXPECT_EQ(compact_text(" \n\t"), "*");
  EXPECT_EQ(compact_text("  ls   -la\n/tmp  "), "ls -la /tmp");
  const std::string head(30, 'h');
  const std::string tail(31, 't');
  EXPECT_EQ(compact_text(head + "123" + tail), head + "123" + tail);
  EXPECT_EQ(compact_text(head + "1234" + tail), head + "..." + tail);
  EXPECT_EQ(compact_text(head + "一二三" + tail.substr(1)), head + "..." + tail.substr(1));
}

TEST(Shorten, CutsByBytesBetweenCharacters) {
  EXPECT_EQ(truncate_with_ellipsis("abc", 3), "abc");
  EXPECT_EQ(truncate_with_ellipsis("ab一", 4), "ab...");
  EXPECT_EQ(truncate_with_ellipsis("一二", 0), "一...");
}

TEST(CharsetDecoder, DecodesBytesCutAnywhere) {
  const std::tuple<const char*, std::string_view, const char*> cases[] = {
      {"", "a\xE4\xB8\x80\xFF\xE4", "a一\uFFFD\uFFFD"},
      {"../no-such", "é", "é"},
      {"ISO-8859-1", "\xE9\x80", "é€"},
      {"gbk", "\xD6\xD0\xCE\xC4", "中文"},
      {"Shift_JIS", "\x82\xA0\xFF", "あ\uFFFD"},
  };
  for (const auto& [label, bytes, expected] : cases) {
    CharsetDecoder decoder(label);
    std::string text;
    for (std::size_t at = 0; at <= bytes.size(); ++at) decoder.decode(bytes.substr(at, 1), text);
    EXPECT_EQ(text, expected) << label;
  }
}

}  // namespace
}  // namespace zelvane
