/*
 * Builds the JSON requests of a provider exchange, sends them, and turns whatever goes wrong into
 * an error a user can act on. Settings are checked before anything is sent, and those failures
 * name the setting to change. A request then goes from `json_post` or `bare_json_post` to a send;
 * a successful reply is read as repaired UTF-8 and parsed into a document the caller owns. The
 * remaining functions word the failures: a refused status, a reply without an answer, a body that
 * is no JSON, a stream that stopped early. They keep no state between calls.
 */
#include "providers/exchange.h"

#include "base/secrets.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/env_providers.h"
#include "net/url.h"
#include "providers/retry_policy.h"

namespace zelvane::providers {

net::HttpRequest json_post(std::string url, net::Headers headers, std::string body,
                           Duration time_limit) {
  // Inserted at the front because the caller's headers must follow the content type.
  headers.insert(headers.begin(), {"content-type", "application/json"});
  return {.method = "POST",
          .url = std::move(url),
          .headers = std::move(headers),
          .body = std::move(body),
          .connect_timeout = time_limit,
          .idle_timeout = time_limit};
}

namespace {

// For an address that cannot be parsed, and so cannot be redacted in the usual way.
std::string without_credentials(std::string url) {
  const std::size_t at = url.rfind('@');
  if (at == std::string::npos) return url;
  const std::size_t slashes = url.find("//");
  // Without "//" before the '@' the cut starts at 0, so "u:p@h" becomes "h"; a failed find gives
  // npos, which is greater than any position.
  const std::size_t start = slashes < at ? slashes + 2 : 0;
  return url.erase(start, at + 1 - start);
}

std::string entry_name(const ProviderSettings& settings) {
  return fmt::format("the provider entry \"{}\" (model \"{}\")", settings.provider_id,
                     settings.model);
}

// What the user set a value of the entry as: the variable of an environment provider (the
// configuration files' entries never take those ids), or else the key of the entry in the file.
std::string setting_name(const ProviderSettings& settings, std::string_view key) {
  // An entry that comes from the environment has no key in a file to point at. Any `key` but
  // "api_key" is answered with the base URL's variable.
  if (const auto variables = config::env_provider_variables(settings.provider_id)) {
    return std::string(key == "api_key" ? variables->api_key : variables->base_url);
  }
  return fmt::format("The {} of {}", key, entry_name(settings));
}

}  // namespace

// Judges `address`, the URL a client formed, but words the failure around `settings.base_url`,
// because that is what the user can change.
Result<void> check_provider_address(const ProviderSettings& settings, std::string_view address) {
  const auto url = net::Url::parse(address);
  if (url && (url->scheme == "http" || url->scheme == "https")) return {};
  // Trimmed, so that a setting of nothing but blanks is reported as not set.
  const std::string_view base_url = trim(settings.base_url);
  if (base_url.empty()) {
    return fail(ErrorKind::Refused, "No base_url is set for {}", entry_name(settings));
  }
  // The parser's words never quote the address, so they can be shown beside it.
  const std::string why = !contains(base_url, "://") ? "it does not begin with http:// or https://"
                          : url                      ? fmt::format("its scheme is {}", url->scheme)
                                                     : url.error().message();
  return fail(ErrorKind::Refused, "{} is not a usable http or https address ({}): {}",
              setting_name(settings, "base_url"), why, without_credentials(std::string(base_url)));
}

Result<void> check_provider_key(const ProviderSettings& settings) {
  const std::string_view key = settings.api_key;
  if (net::is_header_value(key)) return {};
  // Only where the trouble lies, never the key itself.
  const std::string_view within = key.substr(0, key.find_last_not_of("\r\n") + 1);
  // Trailing breaks are cut off first: "abc\r\n" leaves "abc" and is said to end in a line break,
  // while "a\nb" stays whole and is said to hold one. A key of line breaks alone leaves nothing,
  // as npos + 1 wraps to 0.
  const std::string_view problem = net::is_header_value(within) ? "ends in a line break"
                                   : within.find_first_of("\r\n") != std::string_view::npos
                                       ? "holds a line break"
                                       : "holds a control character";
  return fail(ErrorKind::Refused, "{} {}, which no HTTP header may hold",
              setting_name(settings, "api_key"), problem);
}

net::HttpRequest bare_json_post(std::string url, net::Headers headers, std::string body,
                                Duration time_limit) {
  net::HttpRequest request =
      json_post(std::move(url), std::move(headers), std::move(body), time_limit);
  request.user_agent.clear();
  return request;
}

Result<net::HttpResponse> send_expecting_success(net::HttpRequest request, std::string_view refusal,
                                                 const PacketLog& log, const Context& context) {
  // A failure to get any response returns here, unlogged and with its own kind.
  TRY(net::HttpResponse response, net::send(std::move(request), context));
  if (response.ok()) return response;
  const std::string body = read_error_body(response, context);
  Error failure = as_refusal(Error(fmt::format("{} {}: {}", refusal, response.status_text(), body)),
                             response, body, body);
  // The message has to be logged before the next line moves the error away.
  log.error(failure.message());
  return fail(std::move(failure));
}

Result<std::string> read_body(net::HttpResponse& response, const Context& context) {
  TRY(std::string bytes, response.read_all(context));
  // Repaired only once the whole body is there, so a character that arrived in two pieces is not
  // taken for a broken one.
  return repair_utf8(std::move(bytes));
}

// The view returned reads from `document`, so the caller must keep that alive as long as it uses
// the view.
Result<JsonView> read_reply_object(net::HttpResponse& response, JsonDocument& document,
                                   const PacketLog& log, const Context& context) {
  constexpr std::string_view UNDECODABLE = "error decoding response body";
  TRY(const std::string body, read_body(response, context));
  const auto parsed = document.parse(body);
  if (!parsed) {
    return fail(undecodable_reply(parsed.error().prefixed(UNDECODABLE).message(), response, body));
  }
  const JsonView reply = *parsed;
  // Logged before the type is checked, so valid JSON that is no object, such as "[]", is still in
  // the log.
  log.raw_response(body);
  if (!reply.is_object()) return fail(reply.reject_type("an object").value().prefixed(UNDECODABLE));
  return reply;
}

Error reply_without_answer(JsonView reply) {
  return Error(fmt::format("the reply holds no answer: {}",
                           scrub_secrets(first_bytes(reply.dump(), MAX_STRAY_BYTES))),
               ErrorKind::Malformed);
}

// `Refusal` leaves the switch for the last return, where the model's words follow a colon instead
// of standing in brackets like a code. With no default, compilers can warn when a new reason is
// not handled.
Error unanswered_reply_error(Unanswered why, std::string_view reason) {
  switch (why) {
    case Unanswered::Blocked:
      return Error(fmt::format("The provider blocked the reply ({})", reason), ErrorKind::Refused);
    case Unanswered::FailedCall:
      return Error(fmt::format("The model's tool calls failed ({})", reason), ErrorKind::Refused);
    case Unanswered::Ended:
      return Error(fmt::format("The reply ended without an answer ({})", reason),
                   ErrorKind::Refused);
    case Unanswered::Refusal:
      break;
  }
  return Error(fmt::format("The model refused to answer: {}", reason), ErrorKind::Refused);
}

// `cut` comes from the caller, who may hold no more than the start of the body; a long
// `body_start` is shortened here either way, but marked only if `cut` is set.
std::string describe_stray_reply(int status, std::string_view content_type,
                                 std::string_view body_start, bool cut) {
  return fmt::format(
      "{} ({}): {}{}", net::status_with_reason(status),
      content_type.empty() ? "no content type" : content_type,
      scrub_secrets(repair_utf8(std::string(first_bytes(body_start, MAX_STRAY_BYTES)))),
      cut ? " …" : "");
}

Error undecodable_reply(std::string_view problem, const net::HttpResponse& response,
                        std::string_view body) {
  // Trimmed before it is measured, so that surrounding blanks neither use up the quoted part nor
  // mark a short body as cut.
  const std::string_view start = trim(body);
  const std::string what = describe_stray_reply(
      response.status(), response.printable_header("content-type").value_or(""), start,
      start.size() > MAX_STRAY_BYTES);
  return Error(fmt::format("{}: {}", problem, what), ErrorKind::Malformed);
}

std::string no_event_stream(std::string_view stray_reply) {
  return fmt::format("the reply is no event stream: {}", stray_reply);
}

Error incomplete_stream_error(std::string_view protocol, std::string_view stray_reply,
                              std::string_view unreadable) {
  std::string message =
      fmt::format("{} stream error: stream ended before the reply was complete", protocol);
  if (!stray_reply.empty()) message += ": " + no_event_stream(stray_reply);
  // The stray reply is already in the message by now, so an error can carry both it and the
  // unreadable part as its cause.
  if (unreadable.empty()) return Error(std::move(message));
  return Error(std::string(first_bytes(unreadable, MAX_STRAY_BYTES))).wrapped(std::move(message));
}

}  // namespace zelvane::providers
