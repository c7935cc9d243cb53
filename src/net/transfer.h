#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>

#include "net/content_decoding.h"
#include "net/http.h"
#include "net/url.h"

namespace zelvane::net {

// One exchange at a time over libcurl, driven on the caller's thread. Between exchanges a Transfer
// rests in a process-wide free list, where it keeps its connections open. Not thread-safe.
class Transfer {
 public:
  // Prefers one that last spoke to the origin of `url`.
  static Result<std::unique_ptr<Transfer>> borrow(const Url& url);
  // Ends the exchange, unless its end is expected, and keeps the connections.
  static void give_back(std::unique_ptr<Transfer> transfer);

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // Sends `request` to `url`, follows no redirect, and returns once the head has arrived. Beside
  // the Context, `deadline` bounds this and every read.
  Result<void> start(std::shared_ptr<const HttpRequest> request, const Url& url,
                     std::optional<Instant> deadline, const Context& context);
  Result<std::string_view> read(const Context& context);
  void expect_end() { exchange_.end_expected = true; }

  int status() const { return exchange_.status; }
  const Headers& headers() const { return exchange_.headers; }
  const std::string& url() const { return exchange_.url; }

 private:
  struct FreeList;

  struct Exchange {
    std::shared_ptr<const HttpRequest> request;  // libcurl reads the body in place.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_lines{nullptr, curl_slist_free_all};
    std::string url;
    std::optional<Instant> deadline;
    Instant last_heard;
    bool heard = false;
    int status = 0;  // Set when the final head is complete.
    Headers headers;
    // Undoes the body's Content-Encoding, when it has one; else why it cannot.
    std::optional<ContentDecoder> decoder;
    std::optional<Error> undecodable;
    std::string arrived;
    std::size_t body_bytes = 0;  // All that has arrived, after decoding.
    std::string delivered;
    bool end_expected = false;
    std::optional<CURLcode> outcome;
    // Why the exchange was ended on our side, or why a body that libcurl took for whole is not.
    std::optional<Error> refusal;
  };

  Transfer() = default;

  static std::size_t on_header(char* bytes, std::size_t, std::size_t size, void* self);
  static std::size_t on_body(char* bytes, std::size_t, std::size_t size, void* self);
  Result<void> take_body(std::string_view bytes);

  void set_transport_options(const Url& url, const Environment& environment);
  void set_request_options(const HttpRequest& request);
  void advance();
  void check_body_end();
  // Until `ready()` or the end of the exchange, whichever is first.
  template <class Predicate>
  Result<void> drive(const Context& context, Predicate ready);
  std::optional<Instant> next_deadline() const;
  Error failure() const;
  void end_exchange();

  CURLM* multi_ = curl_multi_init();
  CURL* easy_ = curl_easy_init();
  std::array<char, CURL_ERROR_SIZE> error_text_{};
  Url origin_;
  Instant resting_since_;
  Exchange exchange_;
};

}  // namespace zelvane::net
