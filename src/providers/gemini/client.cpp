/*
 * Speaks Gemini's HTTP protocol for streamed replies, whole replies and the list of models. Both
 * kinds of reply start in `build_request` and go through `send_request`, which turns a refused
 * status into an error that may carry a wait before the next try. After that a stream is handed on
 * unread with a mapper for its events, while a whole reply is read and converted at once. Listing
 * models needs no body and goes through `fetch_model_ids` instead.
 */
#include "providers/gemini/client.h"

#include "base/text.h"
#include "providers/exchange.h"
#include "providers/gemini/reply.h"
#include "providers/gemini/request.h"
#include "providers/model_list.h"
#include "providers/retry_policy.h"

namespace zelvane::providers::gemini {
namespace {

// The wait that a refusal's details ask for, as in {"retryDelay": "12.5s"}.
std::optional<std::chrono::milliseconds> requested_delay(std::string_view body) {
  // Kept outside the loop because the details are views into it. A body that is not JSON yields no
  // details, and so no delay.
  JsonDocument document;
  for (const JsonView detail : document.parse_or_missing(body)["error"]["details"].elements()) {
    const std::string_view written = detail["retryDelay"].text();
    const auto seconds = written.ends_with('s')
                             ? parse_number<double>(written.substr(0, written.size() - 1))
                             : std::nullopt;
    // Anything beyond an hour is cut to the longest wait anyway, and cannot overflow.
    if (seconds && *seconds >= 0 && *seconds <= 3600) {
      // The first usable detail wins: "12.5s" is parsed as 12.5 and gives 12500 ms. One that is
      // negative, above 3600 or without the "s" is passed over.
      return std::chrono::round<std::chrono::milliseconds>(std::chrono::duration<double>(*seconds));
    }
  }
  return std::nullopt;
}

Result<net::HttpResponse> send_request(net::HttpRequest post, const Context& context) {
  TRY(net::HttpResponse response, net::send(std::move(post), context));
  if (response.ok()) return response;
  const std::string body = read_error_body(response, context);
  Error refusal =
      as_refusal(Error(fmt::format("HTTP code {}; description: {}", response.status_text(), body)),
                 response, body, body);
  // A wait that the refusal already carries takes precedence over the one in the body.
  if (const auto delay = requested_delay(body); delay && !refusal.retry_after()) {
    refusal.set_retry_after(*delay);
  }
  return fail(std::move(refusal));
}

Result<chat::ChatResponse> generate(net::HttpRequest post, const PacketLog& log,
                                    const Context& context) {
  TRY(net::HttpResponse response, send_request(std::move(post), context));
  // Must outlive `reply`, which the conversion below still reads.
  JsonDocument document;
  TRY(const JsonView reply, read_reply_object(response, document, log, context));
  return gemini_response_to_chat_response(reply);
}

class GeminiClient final : public ProviderClient {
 public:
  explicit GeminiClient(ProviderSettings settings) : settings_(std::move(settings)) {}

  Result<OpenedStream> open_stream(const ChatRequest& request,
                                   const Context& context) const override {
    // "alt=sse" asks Gemini for server-sent events, the framing that the opened stream is declared
    // with below.
    TRY(auto post, build_request(request, "streamGenerateContent?alt=sse"));
    TRY(auto response,
        send_request(std::move(post), context).prefixed("Failed to start Gemini stream"));
    return OpenedStream{std::move(response), Framing::ServerSentEvents, make_stream_mapper()};
  }

  Result<chat::ChatResponse> chat(const ChatRequest& request,
                                  const Context& context) const override {
    TRY(auto post, build_request(request, "generateContent"));
    return generate(std::move(post), request.log, context)
        .prefixed("Failed to execute Gemini chat");
  }

  Result<std::vector<std::string>> list_models(const Context& context) const override {
    const auto url = gemini_models_url(settings_.base_url);
    // Must come before `*url` is read: where no URL could be formed, the check gets an empty
    // address and fails with the setting's name.
    TRY(check_provider_address(settings_, url.value_or("")));
    return fetch_model_ids(
        {.url = *url,
         .headers = {{"x-goog-api-key", settings_.api_key}},
         .list_key = "models",
         .id_key = "name",
         .paging = ModelPaging{.next_key = "nextPageToken", .next_query = "pageToken"}},
        context);
  }

 private:
  Result<net::HttpRequest> build_request(const ChatRequest& request,
                                         std::string_view method) const {
    const auto url = gemini_method_url(settings_.base_url, settings_.model, method);
    // The address is checked before the body is written, so a bad base URL is reported ahead of a
    // bad tool or message.
    TRY(check_provider_address(settings_, url.value_or("")));
    TRY(std::string body, write_gemini_request(settings_, request));
    return bare_json_post(*url, {{"x-goog-api-key", settings_.api_key}}, std::move(body),
                          settings_.time_limit);
  }

  ProviderSettings settings_;
};

}  // namespace

std::unique_ptr<ProviderClient> make_client(ProviderSettings settings) {
  return std::make_unique<GeminiClient>(std::move(settings));
}

}  // namespace zelvane::providers::gemini
