#include "providers/ollama/client.h"

#include "providers/exchange.h"
#include "providers/ollama/reply.h"
#include "providers/ollama/request.h"

namespace zelvane::providers::ollama {
namespace {

class OllamaClient final : public ProviderClient {
 public:
  explicit OllamaClient(ProviderSettings settings) : settings_(std::move(settings)) {}

  Result<OpenedStream> open_stream(const ChatRequest& request,
                                   const Context& context) const override {
    TRY(auto response, send_chat_request(request, true, context));
    return OpenedStream{std::move(response), Framing::Lines, make_stream_mapper()};
  }

  Result<chat::ChatResponse> chat(const ChatRequest& request,
                                  const Context& context) const override {
    TRY(auto response, send_chat_request(request, false, context));
    JsonDocument document;
    TRY(const JsonView reply, read_reply_object(response, document, request.log, context));
    return ollama_reply_to_chat_response(reply);
  }

 private:
  Result<net::HttpResponse> send_chat_request(const ChatRequest& request, bool stream,
                                              const Context& context) const {
    std::string body = write_ollama_request(settings_, request, stream);
    request.log.raw_request(body);
    auto post = json_post(ollama_chat_url(settings_.base_url), {}, std::move(body));
    return send_expecting_success(std::move(post), "Ollama error", request.log, context);
  }

  ProviderSettings settings_;
};

}  // namespace

std::unique_ptr<ProviderClient> make_client(ProviderSettings settings) {
  return std::make_unique<OllamaClient>(std::move(settings));
}

}  // namespace zelvane::providers::ollama
