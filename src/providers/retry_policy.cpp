#include "providers/retry_policy.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <utility>

#include "base/clock.h"
#include "base/json_view.h"
#include "base/text.h"
#include "net/url.h"
#include "providers/size_refusal.h"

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

Error as_refusal(const Error& error, const net::HttpResponse& response, std::string_view words,
                 std::string_view body) {
  Error refusal =
      with_address_asked(error, response).with_kind(refusal_kind(response.status(), words, body));
  const auto asked = response.printable_header("retry-after");
  if (const auto wait = asked ? read_retry_after(*asked, unix_time_ms()) : std::nullopt) {
    refusal.set_retry_after(*wait);
  }
  if (refusal.is(ErrorKind::OutputLimit)) {
    refusal.set_allowed_maximum(allowed_output_maximum(words).value_or(0));
  }
  return with_context_counts(std::move(refusal), words);
}

ErrorKind refusal_kind(int status, std::string_view words, std::string_view body) {
  if (status == 429) return ErrorKind::RateLimited;
  if (status == 408 || status >= 500) return ErrorKind::Unavailable;
  if ((status == 404 || status == 400) && names_unknown_model(body, status)) {
    return ErrorKind::UnknownModel;
  }
  if (status != 400 && status != 413 && status != 422) return ErrorKind::Refused;
  // A request too large for the server, whatever its page says, is made smaller by compacting.
  if (status == 413 || names_context_limit(words)) return ErrorKind::ContextLimit;
  return allowed_output_maximum(words) ? ErrorKind::OutputLimit : ErrorKind::InvalidRequest;
}

ErrorKind error_type_kind(std::string_view type) {
  constexpr auto RATE_LIMITED = std::to_array<std::string_view>(
      {"rate_limit_error", "rate_limit_exceeded", "RESOURCE_EXHAUSTED"});
  constexpr auto UNAVAILABLE =
      std::to_array<std::string_view>({"overloaded_error", "api_error", "server_error",
                                       "service_unavailable", "UNAVAILABLE", "INTERNAL"});
  if (names_context_limit(type)) return ErrorKind::ContextLimit;
  if (is_one_of(type, RATE_LIMITED)) return ErrorKind::RateLimited;
  return is_one_of(type, UNAVAILABLE) ? ErrorKind::Unavailable : ErrorKind::Other;
}

bool names_unknown_model(std::string_view body, int status) {
  JsonDocument document;
  const JsonView reply = document.parse_or_missing(body);
  if (!reply.is_object()) return false;
  // Inside a stream the error object comes alone; Ollama's error is its text.
  const JsonView error = reply["error"].has_value() ? reply["error"] : reply;
  const std::string message = to_lower(error.is_string() ? error.text() : error["message"].text());
  std::string codes;
  for (const std::string_view key : {"code", "type", "status"}) {
    codes.append(to_lower(text_or_json(error[key]))).push_back(' ');
  }
  if (contains(codes, "model_not_found")) return true;
  if (!contains(message, "model")) return false;
  // Gateways answer an id they do not serve with a 400, in words that say only that.
  if (contains_any(message, {"model_not_found", "not a valid model", "model not exist"})) {
    return true;
  }
  // The Messages API's not_found_error names the model alone ("model: claude-x").
  if (contains(codes, "not_found")) return true;
  return status == 404 && contains_any(message, {"not found", "not_found", "does not exist"});
}

bool names_context_limit(std::string_view words) {
  // A code says so without a count; otherwise a refusal that counts the window or the input of
  // the request, in whatever words, is one for the window.
  if (contains_any(to_lower(words), {"context_limit_exceeded", "context_length_exceeded",
                                     "context_window_exceeded", "exceed_context_size_error"})) {
    return true;
  }
  const SizeCounts counts = read_size_counts(words);
  return counts.window || counts.input || speaks_of_overflow(words);
}

Error with_context_counts(Error error, std::string_view words) {
  if (!error.is(ErrorKind::ContextLimit)) return error;
  const ContextCounts counts = named_context_counts(words);
  error.set_context_counts(counts.window, counts.input);
  return error;
}

ContextCounts named_context_counts(std::string_view words) {
  const SizeCounts counts = read_size_counts(words);
  return {.window = counts.window, .input = counts.input};
}

std::optional<std::uint64_t> allowed_output_maximum(std::string_view words) {
  return read_output_cap(words);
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
