#include <zlib.h>
#include <zstd.h>

#include "net/content_decoding.h"
#include "net/http.h"
#include "net/sse.h"
#include "net/url.h"
#include "testing/expect.h"
#include "testing/http_server.h"
#include "testing/sandbox.h"

namespace zelvane::net {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::string text_of(const Result<Url>& url) { return url ? url->str() : url.error().message(); }

TEST(Url, IsReadAsABrowserReadsIt) {
  const std::pair<std::string, std::string> cases[] = {
      {" HTTP://Ex%41mple.COM:80/a/./b/../%2E%2e/c d?q r#f ", "http://example.com/c%20d?q%20r#f"},
      {"https:\\\\good.test\\@evil.test", "https://good.test/@evil.test"},
      {"https://good.test:x@y@evil.test", "https://good.test:x%40y@evil.test/"},
      {"ht\ntp:host:8080", "http://host:8080/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://[0:0::1]:81", "http://[::1]:81/"},
      {"http://bücher.test", "http://xn--bcher-kva.test/"},
      {"FILE:/etc/passwd", "file:///etc/passwd"},
      {"view-source:file:///x", "view-source:file:///x"},
      {"example.com/x", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://a:99999", "invalid port number"},
      {"http://a%2Fb", "invalid domain character"},
      {"http://1.2.3.256", "invalid IPv4 address"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(text_of(Url::parse(text)), expected);

  const Url base = must(Url::parse("https://u:p@a.test/x/y?q"));
  EXPECT_EQ(text_of(base.resolve("../z?r")), "https://u:p@a.test/z?r");
  EXPECT_EQ(text_of(base.resolve("#f")), "https://u:p@a.test/x/y?q#f");
  EXPECT_EQ(text_of(base.resolve("\\\\b.test")), "https://b.test/");
}

TEST(Url, TakesAPathBeforeTheQueryOfABase) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"https://h/v1//", "/models", "https://h/v1/models"},
      {"https://h/v1/?api-version=2", "/chat/completions",
       "https://h/v1/chat/completions?api-version=2"},
      {"https://h?a=1#top", "v1/x?alt=sse", "https://h/v1/x?a=1&alt=sse#top"},
      {"https://h/v1?", "/x?alt=sse", "https://h/v1/x?alt=sse"},
      {"https://h/w.json/", "?t=1", "https://h/w.json/?t=1"},
      {"https://h/w.json?v=a/b", "?t=1", "https://h/w.json?v=a/b&t=1"},
      {"https://h#a?b", "/x", "https://h/x#a?b"},
  };
  for (const auto& [base, path, expected] : cases) EXPECT_EQ(append_path(base, path), expected);

  PathEnd end("https://h/v1/messages/?v=2");
  EXPECT_EQ(end.head, "https://h/v1/messages");
  end.head.remove_suffix(std::string_view("/messages").size());
  EXPECT_EQ(end.str(), "https://h/v1?v=2");
}

TEST(SseDecoder, GivesTheSameEventsHoweverTheBytesAreCut) {
  const std::string body =
      "\uFEFFdata: 中\r\ndata\r\ndata:  x\r\n\r\n: comment\n\nevent: e\rdata:\xFF\r\rid: "
      "1\n\ndata: last";
  for (std::size_t size = 1; size <= body.size(); ++size) {
    SseDecoder decoder;
    std::vector<std::string> events;
    for (std::size_t at = 0; at < body.size(); at += size) {
      decoder.feed(body.substr(at, size));
      if (at + size >= body.size()) decoder.finish();
      while (const auto event = decoder.next()) events.push_back(event->name + "|" + event->data);
    }
    ASSERT_THAT(events, ElementsAre("|中\n\n x", "e|\uFFFD", "|last")) << size;
  }
}

// `text` packed as zlib packs it with `window_bits`: 15 for zlib, -15 for raw deflate, 31 for gzip.
std::string zlib_packed(std::string_view text, int window_bits) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string packed(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(packed.data());
  stream.avail_out = static_cast<uInt>(packed.size());
  deflate(&stream, Z_FINISH);
  packed.resize(stream.total_out);
  deflateEnd(&stream);
  return packed;
}

std::string zstd_packed(std::string_view text) {
  std::string packed(ZSTD_compressBound(text.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), 3));
  return packed;
}

// What `coded` decodes to when its bytes come `size` at a time, or the message of its failure.
std::string decoded(std::string_view encoding, std::string_view coded, std::size_t size) {
  auto decoder = must(ContentDecoder::for_encoding(encoding));
  std::string text;
  for (std::size_t at = 0; at < coded.size(); at += size) {
    if (auto step = decoder->decode(coded.substr(at, size), text, 1 << 20); !step) {
      return step.error().message();
    }
  }
  const auto ended = decoder->finish();
  return ended ? text : ended.error().message();
}

TEST(ContentDecoder, DecodesHoweverTheBytesAreCutAndTellsAStreamCutShort) {
  std::string text;
  for (int line = 0; line < 3000; ++line) text += fmt::format("line {}\n", line);
  const std::string gzip = zlib_packed(text, 31);
  const std::tuple<std::string_view, std::string, std::string> cases[] = {
      {"gzip", gzip, "the gzip body ends before its trailer"},
      {"x-gzip", zlib_packed(text, 15), "the gzip body ends before its trailer"},
      {"deflate", zlib_packed(text, 15), "the deflate body ends before its final block"},
      {"deflate", zlib_packed(text, -15), "the deflate body ends before its final block"},
      {"zstd", zstd_packed(text) + zstd_packed(text),
       "the zstd body ends before the end of its last frame"},
      {"gzip, identity, zstd", zstd_packed(gzip),
       "the zstd body ends before the end of its last frame"},
  };
  for (const auto& [encoding, coded, cut] : cases) {
    const std::string whole = encoding == "zstd" ? text + text : text;
    for (const std::size_t size : {std::size_t{1}, std::size_t{7}, coded.size()}) {
      EXPECT_EQ(decoded(encoding, coded, size), whole) << encoding << " " << size;
    }
    EXPECT_EQ(decoded(encoding, std::string_view(coded).substr(0, coded.size() - 4), 100), cut)
        << encoding;
  }
  EXPECT_EQ(decoded("gzip", "", 1), "");
  EXPECT_EQ(decoded("br", "\xFF\xFF\xFF\xFF", 1), "the br body is corrupt");
  EXPECT_EQ(ContentDecoder::for_encoding("gzip, x-squeeze").error().message(),
            "unsupported content encoding: x-squeeze");
  EXPECT_FALSE(must(ContentDecoder::for_encoding(" identity ")));

  // A bomb stops at the limit, with what fits of it taken.
  auto decoder = must(ContentDecoder::for_encoding("gzip"));
  std::string taken;
  const auto step = decoder->decode(gzip, taken, 1000);
  EXPECT_TRUE(!step && step.error().is(ErrorKind::TooLarge));
  EXPECT_EQ(taken, text.substr(0, 1000));
}

// What `coded` decodes to when its bytes come in two reads, cut at `at`.
std::string decoded_in_two(std::string_view encoding, std::string_view coded, std::size_t at) {
  auto decoder = must(ContentDecoder::for_encoding(encoding));
  std::string text;
  for (const std::string_view piece : {coded.substr(0, at), coded.substr(at)}) {
    if (auto step = decoder->decode(piece, text, 16 << 20); !step) return step.error().message();
  }
  const auto ended = decoder->finish();
  return ended ? text : ended.error().message();
}

// Lengths about the size of the pieces that each stage decodes into, where a stage is asked again
// with nothing left to give it.
TEST(ContentDecoder, ReadsEveryWholeBodyWholeWhereverItIsCut) {
  std::string text;
  for (int line = 0; text.size() < (128 << 10); ++line) text += fmt::format("{:07}\n", line);
  for (const std::size_t length : {16383, 16384, 16385, 32768, 65536, 131072}) {
    const std::string plain = text.substr(0, length);
    const std::string zstd = zstd_packed(plain);
    const std::pair<std::string_view, std::string> bodies[] = {
        {"zstd", zstd},
        {"zstd, gzip", zlib_packed(zstd, 31)},
        {"zstd, deflate", zlib_packed(zstd, -15)},
        {"gzip, zstd", zstd_packed(zlib_packed(plain, 31))},
        {"zstd, zstd", zstd_packed(zstd)},
        {"zstd", zstd + zstd_packed("")},
    };
    for (const auto& [encoding, coded] : bodies) {
      // Every cut near either end, where a stream begins and ends, and a sample between.
      const std::size_t size = coded.size();
      const std::size_t stride = std::max<std::size_t>(1, size / 64);
      for (std::size_t at = 0; at <= size; at += at < 512 || size - at < 512 ? 1 : stride) {
        const std::string result = decoded_in_two(encoding, coded, at);
        ASSERT_TRUE(result == plain)
            << encoding << " of " << length << " cut at " << at << ": " << result.substr(0, 80);
      }
    }
  }
}

TEST(ContentDecoder, RefusesAZstdWindowLargerThan8MB) {
  const std::string text(1000, 'a');
  const auto packed_with_window = [&](int window_log) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
    std::string packed(ZSTD_compressBound(text.size()) + 64, '\0');
    ZSTD_outBuffer out{.dst = packed.data(), .size = packed.size(), .pos = 0};
    ZSTD_inBuffer in{.src = text.data(), .size = text.size(), .pos = 0};
    // Given in two calls, the frame's length is not known when its header is written, so the
    // header asks for the whole window.
    ZSTD_compressStream2(context, &out, &in, ZSTD_e_continue);
    while (ZSTD_compressStream2(context, &out, &in, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(context);
    packed.resize(out.pos);
    return packed;
  };
  EXPECT_EQ(decoded("zstd", packed_with_window(23), 100), text);
  EXPECT_EQ(decoded("zstd", packed_with_window(27), 100),
            "the zstd body asks for a window larger than 8 MB");
}

class Http : public ::testing::Test {
 protected:
  Result<std::string> fetch(HttpRequest request) {
    TRY(auto response, send(std::move(request), sandbox.context()));
    return response.read_all(1000, sandbox.context());
  }

  Sandbox sandbox;
};

TEST_F(Http, ReusesAConnectionEvenWhenTheEndWasNotRead) {
  HttpServer server(
      [](const ReceivedRequest& request, Reply& reply) { reply.stream(request.body); });
  for (int round = 0; round < 3; ++round) {
    auto response = must(send({"POST", server.url(), {}, "echo"}, sandbox.context()));
    EXPECT_EQ(must(response.read(sandbox.context())), "echo");
    response.expect_end();
  }
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(Http, CredentialsDoNotFollowARedirectToAnotherOrigin) {
  HttpServer other([](const ReceivedRequest&, Reply& reply) { reply.send(200, "arrived"); });
  HttpServer first([&](const ReceivedRequest& request, Reply& reply) {
    const std::string location = request.target == "/" ? "next" : other.url();
    reply.send(307, "", "text/plain", "Location: " + location + "\r\n");
  });
  EXPECT_EQ(must(fetch({"POST", first.url(), {{"X-Api-Key", "k"}}, "body"})), "arrived");
  EXPECT_EQ(first.requests().at(1).headers.at("x-api-key"), "k");
  EXPECT_FALSE(other.requests().at(0).headers.contains("x-api-key"));
  EXPECT_EQ(other.requests().at(0).body, "body");
}

TEST_F(Http, TakesItsProxyFromTheContext) {
  HttpServer proxy(
      [](const ReceivedRequest& request, Reply& reply) { reply.send(200, request.target); });
  sandbox.set_variable("HTTP_PROXY", proxy.url());
  EXPECT_EQ(must(fetch({.url = "http://far.invalid/x"})), "http://far.invalid/x");
  sandbox.set_variable("NO_PROXY", "127.0.0.1");
  EXPECT_EQ(must(fetch({.url = proxy.url("/direct")})), "/direct");
}

TEST_F(Http, FailuresSayWhatHappenedAndHoldNoSecret) {
  HttpServer server([](const ReceivedRequest& request, Reply& reply) {
    if (request.target == "/loop") return reply.send(302, "", "text/plain", "Location: /loop\r\n");
    if (request.target == "/file") {
      return reply.send(302, "", "text/plain", "Location: file:///\r\n");
    }
    if (request.target == "/large") return reply.send(200, std::string(1001, 'x'));
    if (request.target != "/silent") reply.begin();
    if (request.target != "/cut") reply.stall();
  });
  const std::pair<HttpRequest, std::string> cases[] = {
      {{.url = "http://u:SECRET@127.0.0.1:1/p?SECRET"},
       "error sending request for url (http://127.0.0.1:1/p): connection error"},
      {{.url = server.url(), .headers = {{"Key", "SECRET\r\nX: y"}}}, "builder error"},
      {{.url = "127.0.0.1"}, "builder error: relative URL"},
      {{.url = server.url(), .https_only = true}, "URL scheme is not allowed"},
      {{.url = server.url("/file")}, "URL scheme is not allowed"},
      {{.url = server.url("/loop")}, "too many redirects"},
      {{.url = server.url("/large")}, "too large"},
      {{.url = server.url("/cut")}, "error reading response body: connection error"},
      {{.url = server.url("/silent"), .idle_timeout = 20ms}, "operation timed out"},
      {{.url = server.url("/stalled"), .total_timeout = 20ms}, "operation timed out"},
  };
  for (const auto& [request, expected] : cases) {
    EXPECT_THAT(error_of(fetch(request)).describe(),
                ::testing::AllOf(HasSubstr(expected), Not(HasSubstr("SECRET"))));
  }
}

TEST_F(Http, CancellingEndsASilentRequest) {
  const std::stop_source stop;
  HttpServer server([&](const ReceivedRequest&, Reply& reply) {
    stop.request_stop();
    reply.stall();
  });
  EXPECT_TRUE(error_of(send({.url = server.url()}, sandbox.context().with_stop(stop.get_token())))
                  .is(ErrorKind::Cancelled));
}

}  // namespace
}  // namespace zelvane::net
