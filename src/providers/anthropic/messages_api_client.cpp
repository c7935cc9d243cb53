/*
 * Sends requests to one Messages endpoint and sorts what can go wrong into MessagesApiError types.
 * Both public calls go through post, which reports only failures to get a response; each caller
 * then judges the status itself. A refusal has its body read and classified by status, while an
 * accepted response is either parsed whole or handed on unread for streaming.
 */
#include "providers/anthropic/messages_api_client.h"

#include "base/text.h"
#include "providers/anthropic/endpoints.h"
#include "providers/anthropic/messages_api_error.h"
#include "providers/exchange.h"
#include "providers/retry_policy.h"

namespace zelvane::providers::anthropic {
namespace {

using enum MessagesApiError::Type;

// Only a number of seconds is understood. A header in the form of an HTTP date gives no value.
std::optional<std::uint64_t> parse_retry_after(const net::HttpResponse& response) {
  return parse_number<std::uint64_t>(response.header("retry-after").value_or(""));
}

// Classifies by status and looks into the body only for 400. A 400 whose body parses becomes an
// Api error with the provider's message and type, and one that does not parse becomes
// InvalidRequest with the whole body. A 404 is an Api error that carries the raw body and no type.
MessagesApiError read_refusal(const net::HttpResponse& response, const std::string& text) {
  const int status = response.status();
  const Error body(text);
  if (status == 429) return {RateLimit, body, status, parse_retry_after(response)};
  if (status == 401 || status == 403) return {Authentication, body};
  if (status >= 500 && status < 600) return {Server, body, status};
  if (status != 400) return {Api, body, status};
  const auto explained = parse_api_error_response(body.message());
  if (!explained) return {InvalidRequest, body};
  return {Api, Error(explained->error.message), status, std::nullopt, explained->error.type};
}

// The body is read from the response once here, then serves both to classify the refusal and to
// accompany it.
Error refusal_of(net::HttpResponse& response, const Context& context) {
  const std::string body = read_error_body(response, context);
  const Error refusal = read_refusal(response, body).to_error();
  return as_refusal(refusal, response, refusal.describe(), body);
}

// For failures that are not a refusal: no response, a body that broke off, or a reply that could
// not be decoded.
Failure http_failure(Error cause) {
  return fail(MessagesApiError{Http, std::move(cause)}.to_error());
}

}  // namespace

MessagesApiClient::MessagesApiClient(std::string_view origin, std::string api_key,
                                     Duration time_limit)
    : url_(anthropic_messages_url(origin)), api_key_(std::move(api_key)), time_limit_(time_limit) {}

Result<MessagesResponse> MessagesApiClient::create_message(std::string body,
                                                           const Context& context) const {
  TRY(net::HttpResponse response, post(std::move(body), context));
  // Stricter than the streaming call: exactly 200 passes, and a 201 would be reported as an Api
  // error. The check precedes read_body, because refusal_of has to read the body itself.
  if (response.status() != 200) return fail(refusal_of(response, context));
  const auto text = read_body(response, context);
  if (!text) return http_failure(text.error());
  if (auto reply = parse_messages_response(*text)) return std::move(*reply);
  return http_failure(undecodable_reply("error decoding response body", response, *text));
}

Result<net::HttpResponse> MessagesApiClient::create_message_stream(std::string body,
                                                                   const Context& context) const {
  TRY(net::HttpResponse response, post(std::move(body), context));
  if (!response.ok()) return fail(refusal_of(response, context));
  // The body is left untouched, so failures while reading the events are the caller's to handle.
  return response;
}

// A response of any status counts as success here, so callers must check the status before they
// use the body.
Result<net::HttpResponse> MessagesApiClient::post(std::string body, const Context& context) const {
  net::Headers headers{{"x-api-key", api_key_}, {"anthropic-version", ANTHROPIC_VERSION}};
  auto response =
      net::send(bare_json_post(url_, std::move(headers), std::move(body), time_limit_), context);
  if (!response) return http_failure(response.error());
  return response;
}

}  // namespace zelvane::providers::anthropic
