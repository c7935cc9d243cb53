/*
 * Checks exact results for two text jobs: shortening text, and finding and decoding the charset of
 * bytes. The shortening tests go from cuts by columns, through compaction that keeps chosen words,
 * to cuts by bytes. The charset tests feed a decoder one byte at a time, then look for the label
 * that a document's head declares. The tests share no state.
 */
#include "base/shorten.h"

#include "base/charset.h"
#include "testing/expect.h"

namespace zelvane {
namespace {

TEST(Shorten, CutsByColumnsBetweenGraphemes) {
  EXPECT_EQ(truncate_to_width("abcdefgh", 8), "abcdefgh");
  // The ellipsis counts toward the width: 5 letters and 3 dots fill the 8 columns.
  EXPECT_EQ(truncate_to_width("abcdefghi", 8), "abcde...");
  EXPECT_EQ(truncate_to_width("一二三四五", 10), "一二三四五");
  // Three wide characters and the dots take 9 columns; a fourth character would make 11.
  EXPECT_EQ(truncate_to_width("一二三四五六", 10), "一二三...");
  EXPECT_EQ(split_at_width("ae\u0301b", 2).first, "ae\u0301");
  // This sign counts as two columns, so a second one would reach 4.
  EXPECT_EQ(split_at_width("±±", 3).first, "±");
  EXPECT_EQ(split_at_width("👩\u200D💻x", 2).second, "x");
  EXPECT_EQ(split_at_width("一", 1).first, "");
}

TEST(Shorten, CompactsToOneLine) {
  EXPECT_EQ(compact_text(" \n\t"), "*");
  EXPECT_EQ(compact_text("  ls   -la\n/tmp  "), "ls -la /tmp");
  const std::string head(30, 'h');
  const std::string tail(31, 't');
  // 30 + 3 + 31 is 64 columns, the longest text left whole; one more digit brings the cut.
  EXPECT_EQ(compact_text(head + "123" + tail), head + "123" + tail);
  EXPECT_EQ(compact_text(head + "1234" + tail), head + "..." + tail);
  // Only 63 characters but 66 columns, so it is cut. The tail keeps 30 columns, as the wide
  // character before it would make 32.
  EXPECT_EQ(compact_text(head + "一二三" + tail.substr(1)), head + "..." + tail.substr(1));
}

TEST(Shorten, KeepsNamedWordsInViewAndShowsControlsAsEscapes) {
  const std::string head(40, 'h');
  const std::string tail(40, 't');
  const std::string_view kept[] = {"rm"};
  // A kept word brings the word after it along, and also matches as the last part of a path.
  EXPECT_EQ(compact_text(head + " rm x " + head + " /bin/rm y z " + tail, kept),
            head.substr(0, 30) + "...rm x..." + "/bin/rm y..." + tail.substr(9));
  EXPECT_EQ(compact_text(head + " farm rm-x " + tail, kept),
            head.substr(0, 30) + "..." + tail.substr(9));
  EXPECT_EQ(compact_text("a\x1b[2K\u0090\u202e\u2066b\x7f"),
            R"(a\u001b[2K\u0090\u202e\u2066b\u007f)");
  // A line is cut nowhere when a kept word stands fewer times than it is named, as where one of
  // them is written cannot be told.
  const std::string line = head + " r'm' " + tail;
  const auto twice = [] { return std::vector<KeptWord>{{"rm", 2}}; };
  // The quoted spelling does not count as the word, so none of the two is found.
  EXPECT_EQ(compact_lines(line + "\n" + line, twice), line + "\n" + line);
  EXPECT_EQ(compact_lines(line + "\n" + head + " rm", twice), line + "\n" + head + " rm");
  // The word after the kept one is the whole 40-letter tail, so nothing is cut behind it.
  EXPECT_EQ(compact_lines("ls\n" + head + " rm " + tail,
                          [] {
                            return std::vector<KeptWord>{{"rm", 1}};
                          }),
            "ls\n" + head.substr(0, 30) + "...rm " + tail);
}

TEST(Shorten, CutsByBytesBetweenCharacters) {
  EXPECT_EQ(truncate_with_ellipsis("abc", 3), "abc");
  // Byte 4 falls inside the last character, which is dropped whole; the dots come on top of the
  // limit.
  EXPECT_EQ(truncate_with_ellipsis("ab一", 4), "ab...");
  // Even a limit of 0 leaves the first character.
  EXPECT_EQ(truncate_with_ellipsis("一二", 0), "一...");
}

TEST(CharsetDecoder, DecodesBytesCutAnywhere) {
  // An empty or unknown label decodes as UTF-8.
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
    // Runs one step past the last byte: the empty piece marks the end, which turns an unfinished
    // character into U+FFFD.
    for (std::size_t at = 0; at <= bytes.size(); ++at) decoder.decode(bytes.substr(at, 1), text);
    EXPECT_EQ(text, expected) << label;
  }
}

TEST(DeclaredCharset, ReadsOnlyWhatBrowsersReadBeforeParsing) {
  // An empty second field means that no charset is found.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<meta charset=\"KOI8-R\">", "KOI8-R"},
      {"<META CHARSET=latin1>", "windows-1252"},
      {"<meta http-equiv=Content-Type content='text/html; charset=\"euc-kr\"'>", "EUC-KR"},
      {"<meta content='text/html; charset=euc-kr' http-equiv='content-type'>", "EUC-KR"},
      {"<meta charset=utf-16le>", "UTF-8"},
      {"<meta charset=x-user-defined>", "windows-1252"},
      // A comment, an attribute's value and a meta without http-equiv declare nothing.
      {"<!-- <meta charset=koi8-r> --><meta charset=big5>", "Big5"},
      {"<!--><meta charset=big5>", "Big5"},
      {"<div title='<meta charset=koi8-r>'><meta charset=gbk>", "GBK"},
      {"<meta name=description content='charset=koi8-r'><meta charset=gbk>", "GBK"},
      // Labels that browsers ignore, and an unknown first label that a later one cannot replace.
      {"<meta charset=utf-7>", ""},
      {"<meta charset=utf-32><meta charset=ibm037>", ""},
      {"<meta charset=bogus charset=koi8-r>", ""},
      {"<meta http-equiv=content-type content='text/html; charset=utf-7' charset=koi8-r>",
       "KOI8-R"},
      {"<!-- <meta charset=koi8-r>", ""},
  };
  for (const auto& [head, label] : cases) {
    EXPECT_EQ(declared_charset(head, Markup::Html).label, label) << head;
  }
  EXPECT_EQ(declared_charset("<?xml version='1.0' encoding='utf-7'?>", Markup::Xml).label, "");
  // Here the byte order mark names the charset, without any markup.
  EXPECT_EQ(declared_charset("\xFF\xFEh\0", Markup::Html).label, "utf-16le");
}

}  // namespace
}  // namespace zelvane
