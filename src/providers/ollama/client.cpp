/*
 * Talks to an Ollama server: chats go to "/api/chat", streamed or whole, and the list of models
 * comes from "/api/tags". The constructor settles what stays the same between requests, namely
 * URLs, headers, system message and limits. Both kinds of chat share `send_chat_request` and
 * differ in the delivery asked for and in how the reply is read.
 */
#include "providers/ollama/client.h"

#include "base/text.h"
#include "providers/exchange.h"
#include "providers/history_reading.h"
#include "providers/model_list.h"
#include "providers/ollama/reply.h"
#include "providers/ollama/request.h"

namespace zelvane::providers::ollama {
namespace {

// A local server wants no key, but one behind a proxy that checks them does.
net::Headers authorization(const std::string& api_key) {
  // A blank key sends no header at all, instead of a "Bearer " with nothing behind it.
  if (is_blank(api_key)) return {};
  return {{"Authorization", "Bearer " + api_key}};
}

class OllamaClient final : public ProviderClient {
 public:
  explicit OllamaClient(const ProviderSettings& settings)
      : base_url_(settings.base_url),
        url_(ollama_url(base_url_, "/api/chat")),
        address_(check_provider_address(settings, url_)),
        model_(settings.model),
        system_prompt_(system_message(settings.system_prompt)),
        context_window_(settings.context_window),
        headers_(authorization(settings.api_key)),
        time_limit_(settings.time_limit) {}

  Result<OpenedStream> open_stream(const ChatRequest& request,
                                   const Context& context) const override {
    TRY(auto response, send_chat_request(request, Delivery::Streamed, context));
    // The reply is handed on unread, to be split into lines that the stream mapper turns into
    // events.
    return OpenedStream{std::move(response), Framing::Lines, make_stream_mapper()};
  }

  Result<chat::ChatResponse> chat(const ChatRequest& request,
                                  const Context& context) const override {
    TRY(auto response, send_chat_request(request, Delivery::Whole, context));
    // Declared out here because `reply` is a view, which must not outlast its document.
    JsonDocument document;
    TRY(const JsonView reply, read_reply_object(response, document, request.log, context));
    return ollama_reply_to_chat_response(reply);
  }

  Result<std::vector<std::string>> list_models(const Context& context) const override {
    // The address was checked once, at construction. A constructor can't return the failure, so it
    // is kept and reported by each call before anything is sent.
    TRY(address_);
    // No `paging` is given, so this is a single request. It runs under the time limit of
    // `fetch_model_ids`, not under `time_limit_`.
    return fetch_model_ids({.url = ollama_url(base_url_, "/api/tags"),
                            .headers = headers_,
                            .list_key = "models",
                            .id_key = "name"},
                           context);
  }

 private:
  Result<net::HttpResponse> send_chat_request(const ChatRequest& request, Delivery delivery,
                                              const Context& context) const {
    TRY(address_);
    std::string body =
        write_ollama_request(model_, system_prompt_, context_window_, request, delivery);
    // Logged before the body is moved into the request below.
    request.log.raw_request(body);
    auto post = json_post(url_, headers_, std::move(body), time_limit_);
    return send_expecting_success(std::move(post), "Ollama error", request.log, context);
  }

  // Members are initialized in the order declared here: `url_` is built from `base_url_`, and
  // `address_` from `url_`, so these three must keep their order.
  std::string base_url_;  // As the entry gives it.
  std::string url_;
  Result<void> address_;  // Whether `url_` can be asked at all.
  std::string model_;
  chat::MessagePtr system_prompt_;
  std::uint32_t context_window_;
  net::Headers headers_;
  Duration time_limit_;
};

}  // namespace

std::unique_ptr<ProviderClient> make_client(const ProviderSettings& settings) {
  return std::make_unique<OllamaClient>(settings);
}

}  // namespace zelvane::providers::ollama
