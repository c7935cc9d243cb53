#include "base/text.h"

#include "base/secrets.h"
#include "base/utf8.h"
#include "testing/expect.h"

namespace zelvane::testing {
namespace {

TEST(Text, KnowsUnicode) {
  EXPECT_EQ(trim("\u3000\t a\u00A0b \u2028"), "a\u00A0b");
  EXPECT_THAT(split_words(" a\u3000中 "), ElementsAre("a", "中"));
  EXPECT_THAT(split_lines("a\r\n\nb\r"), ElementsAre("a", "", "b\r"));
  EXPECT_EQ(to_lower("İΣ AΣ"), "i̇ς aς");
  EXPECT_EQ(repair_utf8("a\xF0\x9F\x98 \xC0\x80\xED\xA0"), "a\uFFFD \uFFFD\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(first_chars("中文ab", 3), "中文a");
  EXPECT_EQ(last_chars("ab中文", 3), "b中文");
  EXPECT_EQ(first_bytes("中文", 5), "中");
}

TEST(Secrets, NoPartOfAKeySurvives) {
  const std::string filler(64, '.');
  const std::string long_key = "sk-" + std::string(150, 'k');
  const std::string pem = "-----BEGIN KEY-----\n" + filler + "\n" + filler + "\n";
  const std::pair<std::string, std::string> cases[] = {
      {"nothing here", "nothing here"},
      {"the value is sk-" + filler + "kept", "the vREDACTEDkept"},
      {"中中中token=" + filler.substr(1) + "中文", "REDACTED文"},
      {long_key + " kept", "REDACTED kept"},
      {"api_key" + filler.substr(5) + long_key + " kept", "REDACTED kept"},
      {pem + "-----END KEY-----\nkept", "REDACTED\nkept"},
      {pem, "REDACTED"},
      {pem + "-----END K\n" + pem + "-----END KEY-----\nkept", "REDACTED\nkept"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(scrub_secrets(text), expected);
}

TEST(Secrets, TokensGoByTheirShapes) {
  const std::string alnum36 = "aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC1dE3fG5";
  const std::string web_token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
  const std::pair<std::string, std::string> cases[] = {
      {"GH_TOKEN=ghp_" + alnum36 + " gh pr list", "GH_TOKEN=REDACTED gh pr list"},
      {"'gho_" + alnum36 + "', ghu_" + alnum36 + "; ghs_" + alnum36 + " ghr_" + alnum36,
       "'REDACTED', REDACTED; REDACTED REDACTED"},
      {"github_pat_11ABCDEFG0_" + alnum36 + ".", "REDACTED."},
      {"glpat-xY3_zW9-aB7cD5eF1gH2 xoxb-1234-5678-abcDEF xoxs-0000000000",
       "REDACTED REDACTED REDACTED"},
      {"ASIA0123456789ABCDEF\n", "REDACTED\n"},
      {"jwt: " + web_token + "!", "jwt: REDACTED!"},
      {"Authorization: Bearer abc.DEF-123_x~+/=\r\n", "Authorization: Bearer REDACTED\r\n"},
      {"bearer 0123456789 and BASIC dXNlcjpwYXNz", "bearer REDACTED and BASIC REDACTED"},
      // Ordinary words, and what only resembles a token, are kept.
      {"Bearer authentication, Basic Examples, bearer tokens", ""},
      {"ghp_short, theghp_" + alnum36 + ", ASIA0123456789ABCDEFG, eyJhbGciOiJIUzI1NiJ9.x", ""},
      {"xoxb-123 glpat-short eyJ.a.b the wordsghp_ and rghp_", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(scrub_secrets(text), expected.empty() ? text : expected) << text;
  }
  const std::string many(1 << 20, '-');
  EXPECT_EQ(scrub_secrets("eyJ" + many), "eyJ" + many);
}

}  // namespace
}  // namespace zelvane::testing
