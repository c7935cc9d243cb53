#pragma once

#include <string>
#include <string_view>

#include "base/json_view.h"
#include "net/http.h"
#include "providers/packet_log.h"
#include "providers/provider_settings.h"

// Steps of an HTTP exchange that the clients have in common.
namespace zelvane::providers {

// How much an error quotes of something that came in place of a reply.
inline constexpr std::size_t MAX_STRAY_BYTES = net::MAX_QUOTED_BODY_BYTES;

// A POST of `body`. `time_limit` bounds connecting and every silence, but not the whole exchange,
// so a long reply always finishes. `headers` follow the JSON content type.
net::HttpRequest json_post(std::string url, net::Headers headers, std::string body,
                           Duration time_limit);

// Passes an address formed from the base URL of the provider entry of `settings`, when it is an
// absolute http or https URL. Otherwise the failure names what the user set: the entry's
// `base_url`, or the variable of an environment provider, such as OPENAI_BASE_URL. It shows the
// setting as it was given, without any user name or password in it.
Result<void> check_provider_address(const ProviderSettings& settings, std::string_view address);

// Passes an API key of visible ASCII alone, but for spaces around it, or a blank one. Otherwise
// the failure names the entry's `api_key`, or the variable that set it, and says what it holds and
// where, such as the line break or the non-breaking space at its end; it never quotes the key.
Result<void> check_provider_key(const ProviderSettings& settings);

// Like `json_post`, but it names no user agent.
net::HttpRequest bare_json_post(std::string url, net::Headers headers, std::string body,
                                Duration time_limit);

// Sends the request. A status other than 2xx is logged, and fails as "`refusal` 404 Not Found: "
// and the body, of the kind that `as_refusal` gives it.
Result<net::HttpResponse> send_expecting_success(net::HttpRequest request, std::string_view refusal,
                                                 const PacketLog& log, const Context& context);

// The rest of the body as valid UTF-8.
Result<std::string> read_body(net::HttpResponse& response, const Context& context);

// The same for a refusal: what could be read of its first 64 KiB.
using net::read_error_body;

// Reads the rest of the body into `document`, and logs it. Anything but a JSON object fails.
Result<JsonView> read_reply_object(net::HttpResponse& response, JsonDocument& document,
                                   const PacketLog& log, const Context& context);

// For a whole reply that parsed but holds nothing of what the protocol answers with: "the reply
// holds no answer: " and how it began.
Error reply_without_answer(JsonView reply);

// Why a reply ended without an answer.
enum class Unanswered {
  Blocked,     // The provider stopped it for what it said or was asked.
  FailedCall,  // The model's tool calls could not be made, and it said nothing else.
  Refusal,     // The model declined to answer, in words of its own.
  Ended,       // The reply ended with nothing in it, for a reason the provider names.
};

// For a reply that ended without an answer, which fails the turn like a refusal, after the text
// that came before it: "The provider blocked the reply (SAFETY)", "The model's tool calls failed
// (MALFORMED_FUNCTION_CALL)", "The reply ended without an answer (LANGUAGE)", or "The model
// refused to answer: " and its words. `reason` is the provider's code but for a refusal, where it
// is the model's words.
Error unanswered_reply_error(Unanswered why, std::string_view reason);

// What came in place of a stream, for the user: "200 OK (text/html): <html>…", with the start of
// the body as far as MAX_STRAY_BYTES, marked where it was cut, and without secrets.
std::string describe_stray_reply(int status, std::string_view content_type,
                                 std::string_view body_start, bool cut);

// For a whole reply that could not be read, such as a web page: "`problem`: " and what
// `describe_stray_reply` makes of the response and its `body`.
Error undecodable_reply(std::string_view problem, const net::HttpResponse& response,
                        std::string_view body);

// "the reply is no event stream: " and what `describe_stray_reply` made of it.
std::string no_event_stream(std::string_view stray_reply);

// For a body that ended before its reply did. `stray_reply`, what came in place of any event, is
// told in the message; `unreadable`, a part that could not be read, becomes the cause.
Error incomplete_stream_error(std::string_view protocol, std::string_view stray_reply,
                              std::string_view unreadable = {});

}  // namespace zelvane::providers
