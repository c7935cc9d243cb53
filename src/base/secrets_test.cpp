#include "base/secrets.h"

#include <numeric>
#include <random>

#include "base/shorten.h"
#include "base/utf8.h"
#include "testing/expect.h"

namespace zelvane::testing {
namespace {

TEST(Secrets, NoPartOfAKeySurvives) {
  const std::string filler(64, '.');
  const std::string long_key = "sk-" + std::string(150, 'k');
  const std::string pem = "-----BEGIN KEY-----\n" + filler + "\n" + filler + "\n";
  const std::pair<std::string, std::string> cases[] = {
      {"nothing here", "nothing here"},
      {"the value is sk-" + filler + "kept", "the vREDACTEDkept"},
      {"中中中token=" + filler.substr(1) + "中文", "REDACTED文"},
      {long_key + " kept", "REDACTED kept"},
      {"api_key=" + filler.substr(6) + long_key + " kept", "REDACTED kept"},
      // A name that is given no value is a word like any other.
      {"OPENAI_API_KEY ends in a line break; the api_key of \"p\" holds a tab",
       "OPENAI_API_KEY ends in a line break; the api_key of \"p\" holds a tab"},
      {"x OPENAI_API_KEY=" + std::string(64, 'v') + " kept", "REDACTED kept"},
      {"x api_key " + std::string(64, 'v') + " kept", "REDACTED kept"},
      {"x api_key 0" + std::string(63, 'v') + " kept", "REDACTED kept"},
      {R"({\"api_key\": \")" + std::string(64, 'v') + R"(\"} kept)", R"(REDACTED\"} kept)"},
      {pem + "-----END KEY-----\nkept", "REDACTED\nkept"},
      {pem, "REDACTED"},
      {pem + "-----END K\n" + pem + "-----END KEY-----\nkept", "REDACTED\nkept"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(scrub_secrets(text), expected);
}

// A setting's name marks a value given to it, however code, a configuration, a command line or a
// page writes that; a sentence that names the setting or holds a marker inside a word is kept.
TEST(Secrets, ANameMarksTheValueGivenToIt) {
  const std::string value = "q8Wv3Lm9Zr4Tn7Ks2Xp5";
  const std::string given[] = {
      "OPENAI_API_KEY = \"" + value + "\"",
      "api_key => " + value,
      "--api_key " + value,
      R"({"a":"{\"api_key\":\")" + value + R"(\"}"})",
      "api_key: " + value,
      "OPENAI_API_KEY:" + value,
      "os.environ[\"OPENAI_API_KEY\"] = \"" + value + "\"",
      "set -gx OPENAI_API_KEY " + value,
      "{\"api_key\"\n  : \"" + value + "\"}",
      "{\\\"api_key\\\"\\n: \\\"" + value + "\\\"}",
      "&quot;api_key&quot;:&quot;" + value + "&quot;",
      "OPENAI_API_KEY\\u003d" + value,
      "api_key%22%3A%22" + value,
  };
  for (const std::string& text : given) {
    EXPECT_EQ(scrub_secrets(text).find(value.substr(4, 8)), std::string::npos) << text;
  }
  const std::string kept[] = {
      "OPENAI_API_KEY ends in a line break; the api_key of \"p\" holds a tab",
      "Set OPENAI_API_KEY, or an api_key header",
      "Failed to open /home/u/task-runner/notes.md: no such file; ask-user, desk-AKIA",
      "a disk-sk-1 and %41sk-",
  };
  for (const std::string& text : kept) EXPECT_EQ(scrub_secrets(text), text);
  // A key after an encoded sign is found by its marker, which takes its margins.
  EXPECT_EQ(scrub_secrets("?key%3Dsk-" + value + std::string(64, '.')),
            "REDACTED" + std::string(20, '.'));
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

TEST(Secrets, ShapesAreFoundInTheTextAsItWas) {
  // A header longer than the stretch that a marker takes: the stretch ends at its first dot.
  const std::string web_token = "eyJ" + std::string(80, 'h') + ".eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
  const std::string github = "ghp_q7Wm2Xk9Rt4Zp8Ls1Nv6Bc3Hd5Jf0Ga2Ye";
  const std::pair<std::string, std::string> cases[] = {
      {"token=" + web_token + " kept", "REDACTED kept"},
      {"api_key: " + web_token + " kept", "REDACTED kept"},
      // JSON text spells line breaks and tabs out, and a token may begin a line.
      {R"({"stdout":"first\n)" + github + R"(\tsecond"})",
       R"({"stdout":"first\nREDACTED\tsecond"})"},
      {R"(a\u0000)" + github, R"(a\u0000REDACTED)"},
      // Text inside a string of JSON text: its escapes are escaped once more.
      {R"(printf 'a\\n)" + github + "'", R"(printf 'a\\nREDACTED')"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(scrub_secrets(text), expected) << text;
}

TEST(Secrets, AddressesLoseTheirCredentials) {
  const std::pair<std::string, std::string> cases[] = {
      {"GET https://alice:s3cr3t-pw@example.com/a?q=1", "GET https://REDACTED@example.com/a?q=1"},
      {"ftp://user@host/x and mailto:bob@example.com",
       "ftp://REDACTED@host/x and mailto:bob@example.com"},
      {"https://h/p?KEY=abc&page=2&Signature=x%2By#top",
       "https://h/p?KEY=REDACTED&page=2&Signature=REDACTED#top"},
      {R"({"url":"https://h/?sig=abc\u0026x=1","apikey":"https://h/?apikey=v"})",
       R"({"url":"https://h/?sig=REDACTED\u0026x=1","apikey":"https://h/?apikey=REDACTED"})"},
      {"?password=p2&Secret=s3&sig=x done", "?password=REDACTED&Secret=REDACTED&sig=REDACTED done"},
      {R"(https://h/?page=2\u0026key=abc)", R"(https://h/?page=2\u0026key=REDACTED)"},
      {"https://h/?page=2&amp;key=abc&amp;x=1", "https://h/?page=2&amp;key=REDACTED&amp;x=1"},
      // One rule names secrets for every scrub: a name that holds "token" names a count of them
      // too.
      {"https://h/?monkey=1&max_tokens=2&x-api-key=k&apiToken=t",
       "https://h/?monkey=1&max_tokens=REDACTED&x-api-key=REDACTED&apiToken=REDACTED"},
      // Keys that only resemble a secret's name, and empty values, stay.
      {"https://h/?monkey=1&key=&sigma=3&keyboard=4", ""},
      {"https://example.com/@user and a://@b", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(scrub_secrets(text), expected.empty() ? text : expected) << text;
  }
}

TEST(Secrets, AHeadIsCutFromTheScrubbedText) {
  const std::string github = "ghp_q7Wm2Xk9Rt4Zp8Ls1Nv6Bc3Hd5Jf0Ga2Ye";
  const std::string command = std::string(190, 'x') + " " + github + " tail";
  EXPECT_EQ(scrubbed_head(command, 200), std::string(190, 'x') + " REDACTED ");
  EXPECT_EQ(scrubbed_head("short", 200), "short");
  // Secrets that reach far beyond the head are hidden as in the whole text, and a long word of
  // no known shape is kept.
  const std::string header = "eyJ" + std::string(3000, 'h');
  const std::string texts[] = {
      "seen: " + header + ".eyJzdWIiOiIxIn0.c2lnbmF0dXJl after",
      "seen: -----BEGIN KEY-----\n" + std::string(3000, 'k') + "\n-----END KEY----- after",
      "seen: https://h/?token=" + std::string(3000, 't') + " after",
      header + " after",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(scrubbed_head(text, 20), first_chars(scrub_secrets(text), 20)) << text.substr(0, 40);
  }
  EXPECT_EQ(scrubbed_head(texts[0], 20), "seen: REDACTED after");
  EXPECT_EQ(scrubbed_head(texts[3], 10), header.substr(0, 10));
}

TEST(Secrets, RememberedValuesAreHiddenEverywhere) {
  remember_secret("  mcp-variable-value-1  ");
  remember_secret("short");
  EXPECT_EQ(scrub_secrets("echo: mcp-variable-value-1!"), "echo: REDACTED!");
  EXPECT_EQ(scrub_secrets("short stays"), "short stays");
}

// Every way of cutting `text` in three gives pieces in which no part of `hidden` can be read.
void expect_hidden_however_cut(const std::string& text, const std::string& hidden) {
  for (std::size_t first = 1; first < text.size(); ++first) {
    for (std::size_t second = first; second < text.size(); second += 3) {
      StreamScrubber scrubber;
      std::string joined = scrubber.next(text.substr(0, first));
      joined += scrubber.next(text.substr(first, second - first));
      joined += scrubber.next(text.substr(second));
      // A quarter of the secret is as good as all of it to one who knows its kind.
      for (std::size_t at = 0; at + 8 <= hidden.size(); ++at) {
        ASSERT_EQ(joined.find(hidden.substr(at, 8)), std::string::npos)
            << joined << " cut at " << first << ", " << second;
      }
    }
  }
}

TEST(Secrets, NoSecretCanBeReadByJoiningStreamedPieces) {
  remember_secret("Configured-Value-42x");
  for (const std::string hidden :
       {"ghp_q7Wm2Xk9Rt4Zp8Ls1Nv6Bc3Hd5Jf0Ga2Ye", "xoxb-2418-77031-q7Wm2Xk9Rt4",
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", "AKIAQ7WM2XK9RT4ZP8LS",
        "Configured-Value-42x"}) {
    expect_hidden_however_cut("Here it is: " + hidden + " and more.", hidden);
  }
  expect_hidden_however_cut("Authorization: Bearer q7Wm2Xk9.Rt4Zp8Ls-1Nv6 ok",
                            "q7Wm2Xk9.Rt4Zp8Ls-1Nv6");
  expect_hidden_however_cut("See https://reader:pw-Q7wm2Xk9Rt4@example.com/x now",
                            "reader:pw-Q7wm2Xk9Rt4");
  expect_hidden_however_cut("See https://h/p?token=qk-Zp8Ls1Nv6Bc3&x=1 now", "qk-Zp8Ls1Nv6Bc3");
  expect_hidden_however_cut("key: sk-proj-q7Wm2Xk9Rt4Zp8Ls1Nv6Bc3Hd5 ok",
                            "q7Wm2Xk9Rt4Zp8Ls1Nv6Bc3Hd5");
}

// A private key longer than what a scrubber keeps in view, streamed in small pieces.
TEST(Secrets, AStreamedKeyIsHiddenToItsEnd) {
  std::string body;
  for (int line = 0; line < 150; ++line) {
    body += fmt::format("MIIEowIBAAKCAQEA{}q7Wm2Xk9Rt4Zp8Ls1Nv6Bc3Hd5Jf0Ga2YeQ7Wm2Xk9Rt\n", line);
  }
  const std::string text = "key: -----BEGIN RSA PRIVATE KEY-----\n" + body +
                           "-----END RSA PRIVATE KEY-----\nafter the key, prose stays";
  StreamScrubber scrubber;
  std::string joined;
  for (std::size_t at = 0; at < text.size(); at += 100)
    joined += scrubber.next(text.substr(at, 100));
  EXPECT_EQ(joined.find("q7Wm2Xk9"), std::string::npos) << joined;
  EXPECT_TRUE(joined.ends_with("\nafter the key, prose stays")) << joined;
}

// A service or a tool may quote a remembered secret as an address or JSON text writes it, and a
// long text's tail or middle, once cut, no longer shows a shape.
TEST(Secrets, ARememberedSecretGoesInEveryFormAndBeforeEveryCut) {
  remember_secret("unshaped/Key+Remembered=1");
  for (const std::string_view form :
       {"unshaped/Key+Remembered=1", "unshaped%2FKey%2BRemembered%3D1",
        "unshaped%2fKey%2bRemembered%3d1", R"(unshaped\/Key+Remembered=1)"}) {
    EXPECT_EQ(scrub_secrets(fmt::format("said {} twice {}", form, form)),
              "said REDACTED twice REDACTED")
        << form;
  }
  const std::string web_token =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJlX29mX3RoZV90b2tlbg";
  const std::string command = "curl -H 'X-Session: " + web_token + "' https://example.com/";
  EXPECT_EQ(compact_text(command).find("X29mX3RoZV90b2tlbg"), std::string::npos)
      << compact_text(command);
  const std::string output = std::string(5000, ' ') + web_token + " done";
  EXPECT_EQ(scrubbed_tail(output, 40), std::string(27, ' ') + "REDACTED done");
}

TEST(Secrets, ARememberedSecretIsFoundThroughItsEscapes) {
  remember_secret("Ab1+Cd2/Ef3=Gh4x");
  for (const std::string_view form :
       {"Ab1%2BCd2/Ef3%3DGh4x", "Ab1%2bCd2%2fEf3=Gh4x", R"(Ab1\u002bCd2\/Ef3\u003dGh4x)",
        R"(Ab1\u002BCd2/Ef3\u003DGh4x)", R"(Ab1\\u002bCd2\\/Ef3\\u003dGh4x)",
        "Ab1&#43;Cd2/Ef3&#61;Gh4x", "Ab1&#x2B;Cd2&#x2f;Ef3=Gh4x", "&#65;b1+Cd2/Ef3&#0061;Gh4x",
        "%41b1+Cd2/Ef3=Gh4x"}) {
    EXPECT_EQ(scrub_secrets(fmt::format("said {}.", form)), "said REDACTED.") << form;
  }
  // What only resembles an escape of it stays.
  for (const std::string_view text : {"Ab1%2CCd2/Ef3=Gh4x", "Ab1&#44;Cd2/Ef3=Gh4x", "Ab1%2"}) {
    EXPECT_EQ(scrub_secrets(text), text);
  }
}

TEST(Secrets, WhatACutLeavesOfARememberedSecretGoes) {
  const std::string secret = "Zq7-unshaped-configured-value-93";
  remember_secret(secret);
  const std::string start = secret.substr(0, 20);
  const std::string end = secret.substr(12);
  const std::pair<std::string, std::string> cases[] = {
      {"head " + start, "head REDACTED"},
      {"head " + start + " \n", "head REDACTED \n"},
      {end + " tail", "REDACTED tail"},
      {"a " + start + "\n\n... [3 lines truncated] ...\n\n" + end + " b",
       "a REDACTED\n\n... [3 lines truncated] ...\n\nREDACTED b"},
      {R"({"stdout":"a )" + start + R"(\n\n... [cut] ...\n\n)" + end + R"( b"})",
       R"({"stdout":"a REDACTED\n\n... [cut] ...\n\nREDACTED b"})"},
      {"1  " + start + "...\n2  next", "1  REDACTED...\n2  next"},
      {"USER: " + start + "\u2026", "USER: REDACTED\u2026"},
      {"cut " + secret.substr(0, 12) + "%2Dconfig", "cut REDACTED"},
      // A token whose shape a cut took away.
      {"ghp_q7Wm2Xk9\n\n... [1 lines truncated] ...\n\nNv6Bc3Hd5Jf0Ga2Ye done",
       "REDACTED\n\n... [1 lines truncated] ...\n\nREDACTED done"},
      {"Loading gpt-4.1-mini... done, see src/main.cpp\u2026", ""},
      {secret.substr(5, 12), "REDACTED"},
      // Seven characters are too few to tell, and a part that no cut left stays.
      {"head " + secret.substr(0, 7), ""},
      {secret.substr(25), ""},
      {"a " + start + " b", ""},
      {"a " + end + " b", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(scrub_secrets(text), expected.empty() ? text : expected) << text;
  }
}

// A cut may go through an escape: what it leaves on either side is read as the part of the
// secret that it spells.
TEST(Secrets, AnEscapeCutInTwoIsPartOfItsSecret) {
  const std::string secret = "mcpTokQ8r+2Lw5/Zx9=Vb3Nm7Kd";
  remember_secret(secret);
  const std::string note = "\n\n... [3 lines truncated] ...\n\n";
  const std::pair<std::string, std::string> cases[] = {
      {"out mcpTokQ8r%2" + note + "B2Lw5%2FZx9%3DVb3Nm7Kd more",
       "out REDACTED" + note + "REDACTED more"},
      {"out mcpTokQ8r\\u00" + note + "2b2Lw5/Zx9=Vb3Nm7Kd more",
       "out REDACTED" + note + "REDACTED more"},
      {"out mcpTokQ8r&#4" + note + "3;2Lw5&#x2F;Zx9&#61;Vb3Nm7Kd",
       "out REDACTED" + note + "REDACTED"},
      {"mcpTokQ8r+2Lw5%2\u2026", "REDACTED\u2026"},
      {"F;Zx9=Vb3Nm7Kd tail", "REDACTED tail"},
      // An escape of some other character is not the secret's.
      {"out mcpTokQ8r%3" + note + "C2Lw5 more", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(scrub_secrets(text), expected.empty() ? text : expected) << text;
  }
}

// A remembered secret goes alone, whatever marker it holds; what a marker finds keeps its margins.
TEST(Secrets, ARememberedSecretTakesNoWordBesideIt) {
  remember_secret("sk-live+Ab3/Cd9=Ef7Gh2Jk5Lm8");
  for (const std::string_view form :
       {"sk-live%2BAb3/Cd9%3DEf7Gh2Jk5Lm8", "sk-live\\u002BAb3/Cd9\\u003dEf7Gh2Jk5Lm8",
        "sk-live&#43;Ab3&#x2F;Cd9&#61;Ef7Gh2Jk5Lm8", "sk-live+Ab3/Cd9=Ef7Gh2Jk5Lm8"}) {
    EXPECT_EQ(scrub_secrets(fmt::format("bad key {} other", form)), "bad key REDACTED other");
  }
  EXPECT_EQ(scrub_secrets("a bad key sk-unknownvalue other"), "a REDACTED");
}

// A secret in any spelling is hidden while a piece may end inside it, and to its end; the words
// beside it stay.
TEST(Secrets, AStreamHoldsBackARememberedSecretInAnySpelling) {
  remember_secret("Esc4+Value/Of9=Shapeless7Key");
  for (const std::string_view form :
       {"Esc4%2BValue/Of9%3DShapeless7Key", "Esc4\\u002BValue/Of9\\u003DShapeless7Key",
        "Esc4&#43;Value&#47;Of9&#61;Shapeless7Key"}) {
    const std::string text = fmt::format("bad key {} other words", form);
    for (const std::size_t size : {1, 3, 5, 7}) {
      StreamScrubber scrubber;
      std::string joined;
      for (std::size_t at = 0; at < text.size(); at += size) {
        joined += scrubber.next(text.substr(at, size));
      }
      EXPECT_THAT(joined, StartsWith("bad key ")) << form << " in pieces of " << size;
      EXPECT_THAT(joined, EndsWith("REDACTED other words")) << form << " in pieces of " << size;
      // Fewer than four bytes of a secret are too few to hold a piece back for.
      const std::string shown = joined.substr(8, joined.find("REDACTED") - 8);
      EXPECT_LT(shown.size(), 4U) << joined;
      EXPECT_EQ(joined.find(form.substr(4, 8)), std::string::npos) << joined;
    }
  }
}

// Random texts, each holding remembered secrets at random places, cut at every place as the tools
// cut them: no eight characters of a secret stay in what is scrubbed after the cut.
TEST(Secrets, NoCutLeavesEightCharactersOfARememberedSecret) {
  const std::string secrets[] = {"Wx9-rememberedKeyNumberOne-41", "plainlowercasesecretvalue"};
  for (const std::string& secret : secrets) remember_secret(secret);
  std::mt19937 random(7);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz ABCXYZ-_=+/.\n0123456789";
  const auto pick = [&](std::size_t below) {
    return std::uniform_int_distribution<std::size_t>(0, below - 1)(random);
  };
  const auto expect_hidden = [&](const std::string& scrubbed, const std::string& what) {
    for (const std::string& secret : secrets) {
      for (std::size_t at = 0; at + 8 <= secret.size(); ++at) {
        ASSERT_EQ(scrubbed.find(secret.substr(at, 8)), std::string::npos) << what << "\n"
                                                                          << scrubbed;
      }
    }
  };
  for (int round = 0; round < 60; ++round) {
    std::string text;
    for (int part = 0; part < 4; ++part) {
      for (std::size_t length = pick(30); length > 0; --length) {
        text += alphabet[pick(alphabet.size())];
      }
      if (part < 3) text += secrets[pick(std::size(secrets))];
    }
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      const std::string head = text.substr(0, cut);
      const std::string tail = text.substr(cut);
      expect_hidden(scrub_secrets(head), head);
      expect_hidden(scrub_secrets(tail), tail);
      const std::size_t resumed = std::min(text.size(), cut + pick(40));
      const std::string truncated =
          head + "\n\n... [lines truncated] ...\n\n" + text.substr(resumed);
      expect_hidden(scrub_secrets(truncated), truncated);
      expect_hidden(scrub_secrets(head + "\u2026"), head);
    }
  }
}

// However densely a text's end is masked, its tail is the tail of the text scrubbed whole.
TEST(Secrets, ATailIsTheEndOfTheWholeTextScrubbed) {
  remember_secret("configured-KEY-of-no-known-shape-value-0123456789");
  std::string bundle;
  for (int key = 0; key < 600; ++key) {
    bundle += fmt::format("-----BEGIN PRIVATE KEY-----\n{}\n-----END PRIVATE KEY-----\n",
                          std::string(240, static_cast<char>('A' + key % 26)));
  }
  std::string configured;
  for (int line = 0; line < 3000; ++line) {
    configured += "KEY=configured-KEY-of-no-known-shape-value-0123456789\n";
  }
  const std::string texts[] = {bundle, "lead " + bundle + "trail", configured,
                               "-----BEGIN KEY-----\n" + std::string(200'000, 'k')};
  for (const std::string& text : texts) {
    for (const std::size_t count : {300, 19'200}) {
      const std::string whole = scrub_secrets(text);
      EXPECT_EQ(scrubbed_tail(text, count), last_bytes(whole, count)) << count;
    }
  }
}

TEST(Secrets, StreamedProseIsKept) {
  StreamScrubber scrubber;
  const std::string pieces[] = {"The answer ", "is 42, and ", "the end is ", "near."};
  const std::string joined = std::accumulate(
      std::begin(pieces), std::end(pieces), std::string(),
      [&](std::string text, const std::string& piece) { return text + scrubber.next(piece); });
  EXPECT_EQ(joined, "The answer is 42, and the end is near.");
}

}  // namespace
}  // namespace zelvane::testing
