#pragma once

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace zelvane::net {

// The most that is held of one body, event or message from a peer.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 64 << 20;
// How much an error quotes of a body that came in place of the reply it expected.
inline constexpr std::size_t MAX_QUOTED_BODY_BYTES = 1024;

struct Header {
  std::string name;
  std::string value;
};

using Headers = std::vector<Header>;

// The values of every line of the header `name` in `headers`, in order and joined by commas, which
// is how a header sent on several lines is read; nothing when there is none.
std::optional<std::string> combined_header(const Headers& headers, std::string_view name);

// "Mozilla/5.0 (linux; aarch64) AppleWebKit/537.36 (KHTML, like Gecko) Zelvane/0.7.5".
const std::string& engine_user_agent();

// "404 Not Found", or "599 <unknown status code>".
std::string status_with_reason(int status);

// Whether `value` is free of control characters other than the tab, as `send` demands.
bool is_header_value(std::string_view value);

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // Only http and https; no scheme is guessed.
  Headers headers;
  std::string body;
  std::string user_agent = engine_user_agent();  // Empty sends none; `headers` may override it.

  std::optional<Duration> total_timeout;    // From sending to the end of the body.
  std::optional<Duration> connect_timeout;  // To an established connection.
  std::optional<Duration> idle_timeout;     // Without a received byte.
  bool https_only = false;                  // Redirects included.
  bool decompress = true;                   // Ask for and undo a Content-Encoding.
  // The most body that is taken, counted after decoding: reads give that much, then fail with
  // ErrorKind::TooLarge, and nothing more is decoded, so no encoding can inflate without bound.
  std::optional<std::size_t> max_body_bytes;
  // For a request that must not run twice. It gets a connection of its own, because one that a
  // reused connection drops unanswered is sent again.
  bool at_most_once = false;
};

class Transfer;

// A response whose head has arrived and whose body is read as it comes. Dropping it ends the
// request. One thread at a time may use it.
class HttpResponse {
 public:
  explicit HttpResponse(std::unique_ptr<Transfer> transfer);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const;
  bool ok() const { return status() >= 200 && status() < 300; }
  std::string status_text() const { return status_with_reason(status()); }
  // Names are lower-cased.
  const Headers& headers() const;
  std::optional<std::string_view> header(std::string_view name) const;
  // Every line of a header that may be sent on several, such as Content-Encoding, as one value.
  std::optional<std::string> combined_header(std::string_view name) const;
  // Likewise, but nothing for a value that holds anything besides tabs and printable ASCII.
  std::optional<std::string_view> printable_header(std::string_view name) const;
  // The address that answered, after redirects.
  const std::string& url() const;

  // Waits for the next bytes, which last until the next call; empty at the end. A broken or cut
  // body fails with "error reading response body: ..." and "connection" or "timed out"; so does a
  // coded one whose stream stops before its end. After a wait that the Context ended, reading can
  // go on.
  Result<std::string_view> read(const Context& context);
  // The rest of the body, as raw bytes. Fails with ErrorKind::TooLarge past `limit`.
  Result<std::string> read_all(std::size_t limit, const Context& context);
  Result<std::string> read_all(const Context& context) {
    return read_all(MAX_MESSAGE_BYTES, context);
  }

  // Says that the body holds nothing more of interest and should end any moment, as after a
  // stream's closing event. Dropping the response then keeps the connection for the next request,
  // without waiting.
  void expect_end();

 private:
  std::unique_ptr<Transfer> transfer_;
};

// What could be read of the first 64 KiB of the rest of the body, as valid UTF-8: for an error
// that shows what came back, where the body itself may be broken or endless.
std::string read_error_body(HttpResponse& response, const Context& context);

// Sends the request on the caller's thread, over the process-wide pool of connections, and waits
// for the response's head; any status is a success. Up to ten redirects are followed, and once one
// leaves the origin only Accept, Content-Type and User-Agent are still sent. The proxy variables,
// SSL_CERT_FILE and SSL_CERT_DIR are taken from the Context.
//
// A request that cannot be formed fails with "builder error: ..." before anything is sent; a
// failed exchange with "error sending request for url (...): " and then "connection error: ..."
// (kind Unreachable) or "operation timed out" (kind TimedOut). No error shows a header value, a
// password or a query.
Result<HttpResponse> send(HttpRequest request, const Context& context);

}  // namespace zelvane::net
