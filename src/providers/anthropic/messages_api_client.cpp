#include "providers/anthropic/messages_api_client.h"

#include "base/text.h"
#include "providers/anthropic/endpoints.h"
#include "providers/anthropic/messages_response.h"
#include "providers/exchange.h"

namespace zelvane::providers::anthropic {
namespace {

Failure rate_limit_failure(const net::HttpResponse& response) {
  const auto seconds = parse_number<std::uint64_t>(response.header("retry-after").value_or(""));
  return fail("Rate limit exceeded. Retry after: {}",
              seconds ? fmt::format("Some({})", *seconds) : "None");
}

Failure refusal(net::HttpResponse& response, const Context& context) {
  const int status = response.status();
  std::string message = read_error_body(response, context);
  if (status == 429) return rate_limit_failure(response);
  if (status == 401 || status == 403) return fail("Authentication failed: {}", message);
  if (status >= 500 && status < 600) return fail("Server error ({}): {}", status, message);
  if (status == 400) {
    auto body = parse_api_error_response(message);
    if (!body) return fail("Invalid request: {}", message);
    message = std::move(body->error.message);
  }
  return fail("API error ({}): {}", status, message);
}

}  // namespace

MessagesApiClient::MessagesApiClient(std::string_view origin, std::string api_key)
    : url_(anthropic_messages_url(origin)), api_key_(std::move(api_key)) {}

Result<net::HttpResponse> MessagesApiClient::create_message(std::string body,
                                                            const Context& context) const {
  TRY(net::HttpResponse response, post(std::move(body), context));
  if (response.status() != 200) return refusal(response, context);
  return response;
}

Result<net::HttpResponse> MessagesApiClient::create_message_stream(std::string body,
                                                                   const Context& context) const {
  TRY(net::HttpResponse response, post(std::move(body), context));
  if (!response.ok()) return refusal(response, context);
  return response;
}

Result<net::HttpResponse> MessagesApiClient::post(std::string body, const Context& context) const {
  net::Headers headers{{"x-api-key", api_key_}, {"anthropic-version", ANTHROPIC_VERSION}};
  return net::send(open_ended_json_post(url_, std::move(headers), std::move(body)), context)
      .prefixed("HTTP request failed");
}

}  // namespace zelvane::providers::anthropic
