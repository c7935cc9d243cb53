#include "providers/gemini/client.h"

#include "providers/exchange.h"
#include "providers/gemini/reply.h"
#include "providers/gemini/request.h"

namespace zelvane::providers::gemini {
namespace {

Result<void> check_api_key(std::string_view key) {
  if (!net::is_header_value(key)) return fail("the API key holds a control character");
  return {};
}

// A session that is rate-limited reads its delay from the JSON behind "description: ".
Result<net::HttpResponse> send_request(net::HttpRequest post, const Context& context) {
  TRY(net::HttpResponse response, net::send(std::move(post), context));
  if (response.ok()) return response;
  const std::string body = read_error_body(response, context);
  return fail("HTTP code {}; description: {}", response.status_text(), body);
}

Result<chat::ChatResponse> generate(net::HttpRequest post, const PacketLog& log,
                                    const Context& context) {
  TRY(net::HttpResponse response, send_request(std::move(post), context));
  JsonDocument document;
  TRY(const JsonView reply, read_reply_object(response, document, log, context));
  return gemini_response_to_chat_response(reply);
}

class GeminiClient final : public ProviderClient {
 public:
  explicit GeminiClient(ProviderSettings settings) : settings_(std::move(settings)) {}

  Result<OpenedStream> open_stream(const ChatRequest& request,
                                   const Context& context) const override {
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

 private:
  Result<net::HttpRequest> build_request(const ChatRequest& request,
                                         std::string_view method) const {
    TRY(std::string url, gemini_method_url(settings_.base_url, settings_.model, method));
    TRY(check_api_key(settings_.api_key).wrapped("Failed to build Gemini client"));
    TRY(std::string body, write_gemini_request(settings_, request));
    return bare_json_post(std::move(url), {{"x-goog-api-key", settings_.api_key}}, std::move(body),
                          settings_.time_limit);
  }

  ProviderSettings settings_;
};

}  // namespace

std::unique_ptr<ProviderClient> make_client(ProviderSettings settings) {
  return std::make_unique<GeminiClient>(std::move(settings));
}

}  // namespace zelvane::providers::gemini
