#include "providers/retry_policy.h"

#include <algorithm>
#include <ctime>

#include "base/clock.h"
#include "base/text.h"
#include "net/url.h"

namespace zelvane::providers {
namespace {

using std::chrono::milliseconds;

// An IMF-fixdate such as "Wed, 21 Oct 2015 07:28:00 GMT", the only form that servers send now.
std::optional<std::int64_t> read_http_date_ms(std::string_view value) {
  std::tm fields{};
  const std::string text(trim(value));
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &fields);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(timegm(&fields)) * 1000;
}

// A base URL without its version path is answered so; only the address shows what went wrong.
Error with_address_asked(const Error& error, const net::HttpResponse& response) {
  if (response.status() != 404) return error;
  const auto url = net::Url::parse(response.url());
  if (!url) return error;
  return Error(fmt::format("{} (the address asked was {})", error.describe(), url->redacted()));
}

}  // namespace

Error as_refusal(const Error& error, const net::HttpResponse& response) {
  Error refusal = with_address_asked(error, response).with_kind(refusal_kind(response.status()));
  const auto asked = response.printable_header("retry-after");
  if (const auto wait = asked ? read_retry_after(*asked, unix_time_ms()) : std::nullopt) {
    refusal.set_retry_after(*wait);
  }
  return refusal;
}

ErrorKind refusal_kind(int status) {
  if (status == 429) return ErrorKind::RateLimited;
  if (status == 408 || status >= 500) return ErrorKind::Unavailable;
  if (status == 400 || status == 413 || status == 422) return ErrorKind::InvalidRequest;
  return ErrorKind::Refused;
}

std::optional<milliseconds> read_retry_after(std::string_view value, std::int64_t unix_now_ms) {
  if (const auto seconds = parse_number<std::uint64_t>(trim(value))) {
    return milliseconds(std::min<std::uint64_t>(*seconds, 1'000'000) * 1000);
  }
  const auto date_ms = read_http_date_ms(value);
  if (!date_ms) return std::nullopt;
  return milliseconds(std::max<std::int64_t>(0, *date_ms - unix_now_ms));
}

bool may_succeed_later(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::RateLimited:
    case ErrorKind::Unavailable:
    case ErrorKind::Unreachable:
    case ErrorKind::TimedOut:
      return true;
    default:
      return false;
  }
}

Duration pause_before_retry(const Error& error, Duration backoff) {
  const milliseconds asked =
      std::min<milliseconds>(error.retry_after().value_or(milliseconds(0)), LONGEST_REQUESTED_WAIT);
  return std::max<Duration>(backoff, asked);
}

std::string_view name_of_failure(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::RateLimited:
      return "rate limited";
    case ErrorKind::Unavailable:
      return "server error";
    case ErrorKind::Unreachable:
    case ErrorKind::TimedOut:
      return "network error";
    default:
      return "unknown error";
  }
}

}  // namespace zelvane::providers
