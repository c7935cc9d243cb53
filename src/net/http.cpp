/*
 * Checks a request, sends it and follows its redirects, one borrowed Transfer for each hop. The
 * response that is returned owns its Transfer, answers from it, and gives it back when dropped.
 * Each redirect builds a new request from the previous one, so headers removed on the way do not
 * return on a later hop.
 */
#include "net/http.h"

#include <algorithm>

#include "base/build_info.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/transfer.h"
#include "net/url.h"

namespace zelvane::net {
namespace {

constexpr int MAX_REDIRECTS = 10;

bool is_header_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return is_ascii_alnum(c) || contains("!#$%&'*+-.^_`|~", {&c, 1});
  });
}

// Run on the first URL and again on each redirect target, so a redirect cannot lead an https_only
// request to plain http.
Result<void> check_scheme(const Url& url, const HttpRequest& request) {
  if (url.scheme == "https" || (url.scheme == "http" && !request.https_only)) return {};
  return fail("URL scheme is not allowed");
}

Result<Url> checked_url(const HttpRequest& request) {
  TRY(Url url, Url::parse(request.url));
  TRY(check_scheme(url, request));
  for (const auto& [name, value] : request.headers) {
    if (!is_header_name(name)) return fail("invalid HTTP header name");
    // The name has passed its own check by now, so the message can quote it.
    if (!is_header_value(value)) return fail("failed to parse header value of {}", name);
  }
  return url;
}

// A redirect status without a Location yields nothing, and `send` then returns that response as it
// is.
std::optional<std::string_view> redirect_location(const HttpResponse& response) {
  const int status = response.status();
  const bool redirects = (status >= 301 && status <= 303) || status == 307 || status == 308;
  return redirects ? response.header("location") : std::nullopt;
}

Result<Url> redirect_target(const Url& from, std::string_view location, const HttpRequest& request,
                            int redirects_so_far) {
  // Ten redirects are followed, counted 0 to 9; the eleventh arrives here with 10 and fails.
  if (redirects_so_far == MAX_REDIRECTS) return fail("too many redirects");
  TRY(Url target, from.resolve(location));
  TRY(check_scheme(target, request));
  return target;
}

HttpRequest redirected(HttpRequest request, int status, bool same_origin) {
  // `send` comes here with 301, 302, 303, 307 or 308, so this picks the first three. A POST
  // answered by 302 becomes a GET without a body, while 307 repeats the method and the body.
  const bool becomes_get = status <= 303 && request.method != "HEAD";
  if (becomes_get) {
    request.method = "GET";
    request.body.clear();
  }
  std::erase_if(request.headers, [&](const Header& header) {
    const std::string name = to_ascii_lower(header.name);
    // Decided before the origin is looked at, because the type belongs to the body: both are kept
    // or both go, even across origins.
    if (name == "content-type") return becomes_get;
    return !same_origin && name != "accept" && name != "user-agent";
  });
  return request;
}

Result<HttpResponse> send_once(std::shared_ptr<const HttpRequest> request, const Url& url,
                               std::optional<Instant> deadline, const Context& context) {
  TRY(auto transfer, Transfer::borrow(url));
  TRY(transfer->start(std::move(request), url, deadline, context));
  return HttpResponse(std::move(transfer));
}

}  // namespace

const std::string& engine_user_agent() {
  // Never freed, so the reference stays valid even while static objects are destroyed at exit.
  static const auto& text = *new std::string(
      fmt::format("Mozilla/5.0 ({}; {}) AppleWebKit/537.36 (KHTML, like Gecko) Zelvane/{}",
                  TARGET_OS, TARGET_ARCH, APP_VERSION));
  return text;
}

std::optional<std::string> combined_header(const Headers& headers, std::string_view name) {
  std::optional<std::string> value;
  for (const Header& header : headers) {
    if (!equals_ignore_ascii_case(header.name, name)) continue;
    if (value) {
      *value += ", ";
    } else {
      // An empty first value still counts as present: the lines "" and "b" give ", b".
      value.emplace();
    }
    *value += header.value;
  }
  return value;
}

// Taking the bytes as unsigned lets those from 0x80 up pass; as signed chars they would be
// negative and count as control characters.
bool is_header_value(std::string_view value) {
  return std::ranges::none_of(value,
                              [](unsigned char c) { return (c < ' ' && c != '\t') || c == 0x7F; });
}

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;

HttpResponse::~HttpResponse() {
  // A response that was moved from has no transfer left to give back.
  if (transfer_) Transfer::give_back(std::move(transfer_));
}

int HttpResponse::status() const { return transfer_->status(); }
const Headers& HttpResponse::headers() const { return transfer_->headers(); }
const std::string& HttpResponse::url() const { return transfer_->url(); }
void HttpResponse::expect_end() { transfer_->expect_end(); }

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const Header& header : headers()) {
    // The first matching line wins, and the view points into the headers that the transfer holds.
    if (equals_ignore_ascii_case(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::optional<std::string> HttpResponse::combined_header(std::string_view name) const {
  return net::combined_header(headers(), name);
}

std::optional<std::string_view> HttpResponse::printable_header(std::string_view name) const {
  const auto value = header(name);
  return value && is_ascii(*value) && is_header_value(*value) ? value : std::nullopt;
}

Result<std::string_view> HttpResponse::read(const Context& context) {
  return transfer_->read(context);
}

Result<std::string> HttpResponse::read_all(std::size_t limit, const Context& context) {
  std::string body;
  for (;;) {
    TRY(const std::string_view bytes, read(context));
    if (bytes.empty()) return body;
    // The body never exceeds `limit`, so the subtraction cannot wrap, as adding the two sizes
    // could. A body of exactly `limit` bytes passes.
    if (bytes.size() > limit - body.size()) {
      return fail(ErrorKind::TooLarge, "error reading response body: response is too large");
    }
    body += bytes;
  }
}

Result<HttpResponse> send(HttpRequest request, const Context& context) {
  TRY(Url url, checked_url(request).prefixed("builder error"));
  // Fixed once before the loop, so all redirects share the one total_timeout.
  std::optional<Instant> deadline;
  if (request.total_timeout) {
    deadline = context.detached().with_timeout(*request.total_timeout).deadline();
  }

  auto current = std::make_shared<const HttpRequest>(std::move(request));
  for (int redirects = 0;; ++redirects) {
    TRY(HttpResponse response, send_once(current, url, deadline, context));
    // `location` views the response's own headers, so the response must outlive the resolving of
    // the target.
    const auto location = redirect_location(response);
    if (!location) return response;

    TRY(Url target,
        redirect_target(url, *location, *current, redirects)
            .prefixed(fmt::format("error following redirect for url ({})", url.redacted())));
    // The body of a redirect is not read; this lets its connection be kept when the response is
    // dropped at the end of this round.
    response.expect_end();
    current = std::make_shared<const HttpRequest>(
        redirected(*current, response.status(), target.same_origin(url)));
    // Replaced last, since resolving the target, the error message and the origin test all need
    // the old address.
    url = std::move(target);
  }
}

std::string read_error_body(HttpResponse& response, const Context& context) {
  constexpr std::size_t LIMIT = 64 << 10;
  std::string body;
  while (body.size() < LIMIT) {
    const auto bytes = response.read(context);
    // A failed read ends the loop like the end of the body does, and what came before it is kept.
    if (!bytes || bytes->empty()) break;
    // With 60 KiB held, a piece of 16 KiB gives its first 4 KiB. The cut may split a character,
    // which the repair below takes care of.
    body += bytes->substr(0, LIMIT - body.size());
  }
  return repair_utf8(std::move(body));
}

}  // namespace zelvane::net
