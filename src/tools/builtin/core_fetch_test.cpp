/*
 * Tests the fetch tool against a local HTTP server, and the HTML renderer directly. serve()
 * answers each path with one kind of response, such as a charset declaration, a redirect chain or
 * a broken body, and the FetchTest cases ask for those paths and compare the result. The Html
 * tests feed one deliberately untidy page to both output formats, then check that deep nesting and
 * indentation neither lose text nor blow up the output.
 */
#include "base/text.h"
#include "testing/http_server.h"
#include "testing/tool_fixture.h"
#include "tools/builtin/html.h"

namespace zelvane::tools {
namespace {

using namespace zelvane::testing;

void serve(const ReceivedRequest& request, Reply& reply) {
  const std::string& target = request.target;
  if (target == "/page")
    return reply.send(200, "<h1>Caf\xE9</h1>", "text/html; Charset=\"ISO-8859-1\"");
  if (target == "/data") return reply.send(200, "<b>a</b>\nb\n");
  if (target == "/full") return reply.send(200, std::string(5 << 20, 'x'));
  if (target == "/silent") return reply.stall();
  // A number is the count of redirects still to follow: /10 leads to /9 and so on to /1, which
  // leads to /data. That makes ten redirects for /10, the most that the tests see followed, as /11
  // fails.
  if (const auto hops = parse_number<int>(target.substr(1))) {
    const std::string next = *hops == 1 ? "data" : std::to_string(*hops - 1);
    return reply.send(302, "", "text/plain", "Location: /" + next + "\r\n");
  }
  if (target == "/none") return reply.send(404, "gone");
  if (target == "/meta") {
    return reply.send(200,
                      "<head><meta http-equiv=Content-Type content='text/html; charset=koi8-r'>"
                      "<p>\xF0\xD2\xC9\xD7\xC5\xD4",
                      "text/html");
  }
  // The byte-order mark says UTF-8 and the header latin1; the mark must win. The literal is split
  // because "\xBF" followed by "Caf" would be read as one longer hex escape.
  if (target == "/marked")
    return reply.send(200,
                      "\xEF\xBB\xBF"
                      "Caf\xC3\xA9",
                      "text/plain; charset=latin1");
  // The length is given because the text holds zero bytes, at which a plain literal would end.
  if (target == "/wide") return reply.send(200, std::string("\xFF\xFEh\0i\0", 6), "text/plain");
  if (target == "/pdf") return reply.send(200, "%PDF-1.7 ...", "application/pdf");
  if (target == "/packed") {
    return reply.send(200, "\x1F\x8B", "text/plain", "Content-Encoding: compress\r\n");
  }
  reply.begin(200, "text/plain");
  // One byte over the 5 MiB limit, where /full has exactly the limit. /endless then stalls, so the
  // client must stop by its own count, not at the end of the body. /cut writes a single byte and
  // returns, which the client sees as a partial transfer.
  reply.write(std::string(target == "/cut" ? 1 : (5 << 20) + 1, 'x'));
  if (target == "/endless") reply.stall();
}

class FetchTest : public ToolFixture {
 protected:
  // Only targets with a leading slash get the server's address; other strings go to the tool as
  // they are. The default timeout is above the tool's maximum of 120000 ms, which lowers it and
  // does not refuse the call.
  ToolResult fetch(const std::string& url, const char* format = "text", int timeout = 500000) {
    return call("core_fetch", {{"url", url.starts_with('/') ? server_.url(url) : url},
                               {"format", format},
                               {"timeout", timeout}});
  }

  HttpServer server_{serve};
};

TEST_F(FetchTest, ConvertsOnlyHtml) {
  EXPECT_EQ(fetch("/page", "md").stdout_text, "# Café\n");
  EXPECT_EQ(fetch("/page", "text").stdout_text, "Café\n");
  EXPECT_EQ(fetch("/page", "html").stdout_text, "<h1>Café</h1>");
  EXPECT_TRUE(fetch("/full").success);

  const auto redirected = fetch("/10");
  EXPECT_THAT(redirected.response_summary.value(), EndsWith(" s"));
  // The size is that of the body, 11 bytes, and the URL is the one asked for, not the /data it
  // ended at.
  const Json metadata = {{"format", "text"}, {"size", 11}, {"url", server_.url("/10")}};
  EXPECT_EQ(redirected.data, Json({{"content", "<b>a</b>\nb\n"},
                                   {"metadata", metadata},
                                   {"response_summary", "2 lines"},
                                   {"status_code", 200}}));
  EXPECT_EQ(server_.requests().front().headers.count("user-agent"), 0U);
}

TEST_F(FetchTest, ReadsTheCharsetThatThePageDeclares) {
  EXPECT_EQ(fetch("/meta").stdout_text, "Привет\n");
  EXPECT_EQ(fetch("/marked").stdout_text, "Café");
  EXPECT_EQ(fetch("/wide").stdout_text, "hi");
}

TEST_F(FetchTest, ReportsWhatWentWrong) {
  // Each case holds the result, the start of its error text and its exact output summary. "no
  // output" marks the failures that end the call with an error and so carry no summary of their
  // own.
  const std::tuple<ToolResult, const char*, const char*> cases[] = {
      {fetch("example.org"), "Invalid URL format", "no output"},
      {fetch("file:///etc/passwd"), "Only HTTP and HTTPS protocols are supported",
       "Error: unsupported protocol"},
      {fetch("/none"), "HTTP error: 404 Not Found: gone", "Error: HTTP 404"},
      {fetch("/endless"), "Response too large (max 5MB)", "Error: response too large"},
      {fetch("/pdf"),
       "Unsupported content type application/pdf (12 bytes): only text can be fetched",
       "Error: unsupported content type"},
      {fetch("/packed"), "Unsupported content encoding: compress",
       "Error: unsupported content encoding"},
      {fetch("/cut"),
       "Failed to read response body: error reading response body: connection error: "
       "Transferred a partial file",
       "no output"},
      {fetch("/11"), "Failed to send request: error following redirect for url (", "no output"},
      {fetch("/data", "text", 0), "Failed to send request: operation timed out", "no output"},
      {fetch("/silent", "text", 20), "Failed to send request: operation timed out", "no output"},
  };
  for (const auto& [result, message, summary] : cases) {
    EXPECT_FALSE(result.success);
    EXPECT_THAT(result.stderr_text, StartsWith(message));
    EXPECT_EQ(result.output_summary, summary);
  }
}

// Many elements are left unclosed, and the style, script, comment and title attribute hold
// characters that look like markup but must not act as it. The code block contains three
// backticks, so its Markdown fence needs four.
constexpr std::string_view PAGE = R"(<!DOCTYPE html><html><head><title>Hidden</title>
<style>p > a {}</style><script>if (a</b) write("<p>")</SCRIPT></head><body><!-- <p>no -->
<H2>A <em>title </em></H2>
<p>1 < 2 &amp;&#x26; &copy; &bogus; <a title="a>b" HREF=/x?a&amp;b><b>link</b></a><br>next <code>f()</code>
<ul><li>one<ol start=3><li>three<li>four</ol><li>two</ul>
<blockquote>said <img src='i.png' alt="so"></blockquote>
<pre><code class="x language-c">
if (a &lt; b)
  ```;
</code></pre>
<table><tr><th>a<th>b<tr><td><p>x|y<p>z<td></table>end)";

TEST(Html, RendersMarkdown) {
  EXPECT_EQ(render_html(PAGE, TextFormat::Markdown), R"(## A *title*

1 < 2 && © &bogus; [**link**](/x?a&b)
next `f()`

- one
  3. three
  4. four
- two

> said ![so](i.png)

````c
if (a < b)
  ```;
````

| a | b |
| --- | --- |
| x\|y z |  |

end
)");
}

TEST(Html, RendersWrappedText) {
  EXPECT_EQ(render_html(PAGE, TextFormat::Plain),
            "A title\n\n1 < 2 && © &bogus; link (/x?a&b)\nnext f()\n\n- one\n  3. three\n  4. "
            "four\n- two\n\n"
            "> said so\n\nif (a < b)\n  ```;\n\na | b\nx|y z |\n\nend\n");
  // Lines are wrapped at 100 columns. Nineteen words after "- " take 96, and one more would make
  // 101. Each 字 is two columns wide, so 49 of them and the indent of two fill the line.
  EXPECT_EQ(render_html("<ul><li>" + repeated("word ", 20) + "<p>" + repeated("字", 50),
                        TextFormat::Plain),
            "- " + repeated("word ", 18) + "word\n  word\n\n  " + repeated("字", 49) + "\n  字\n");
}

TEST(Html, KeepsTheTextOfAnyNesting) {
  for (const char* unit :
       {"<div>", "<ul><li>x", "<blockquote>x", "<table><tr><td>x", "<b><a href=u>x</i>"}) {
    const std::string html = repeated(unit, 20000) + "bottom";
    const std::string text = render_html(html, TextFormat::Markdown);
    EXPECT_TRUE(contains(text, "bottom")) << unit;
    // Output that grew with the depth at each of the 20000 levels would go far past this bound.
    EXPECT_LT(text.size(), 4 * html.size()) << unit;
  }
}

TEST(Html, IndentationCannotMultiplyAPage) {
  // Each marker "65535. " is 7 columns wide, so ten levels would indent by 70. On 400000 lines
  // that is 28 million bytes from a page of about 800000, well over the bound below.
  const std::string html =
      repeated("<ol start=65535><li>", 10) + "<pre>" + repeated("x\n", 400000) + "bottom";
  const std::string text = render_html(html, TextFormat::Plain);
  EXPECT_TRUE(text.ends_with("bottom\n"));
  EXPECT_LT(text.size(), 10U << 20);
}

}  // namespace
}  // namespace zelvane::tools
