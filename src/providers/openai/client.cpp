/*
 * Speaks the chat-completions protocol for streams, whole replies and the list of models. The
 * constructor settles the settings of the kind and checks the address once; each request returns
 * that failure before it builds or sends anything. Both chat paths build the request and log its
 * body before sending it. A stream then also needs a mapper that suits the dialect, while a whole
 * reply is left to `fetch_whole_reply`.
 */
#include "providers/openai/client.h"

#include "base/text.h"
#include "providers/exchange.h"
#include "providers/model_list.h"
#include "providers/openai/reply.h"
#include "providers/openai/request.h"
#include "providers/openai/stream_mapper.h"

namespace zelvane::providers::openai {
namespace {

// A request that was refused or never answered fails as the stream would report it.
Result<net::HttpResponse> send_expecting_stream(net::HttpRequest request, std::string_view brand,
                                                const PacketLog& log, const Context& context) {
  auto response = net::send(std::move(request), context);
  // Folds two failures into one: no response at all, and a response whose status is not a success,
  // whose refusal is then read from it.
  const auto refusal = [&]() -> std::optional<Error> {
    if (!response) return response.error();
    if (!response->ok()) return read_refusal(*response, context);
    return std::nullopt;
  }();
  if (!refusal) return response;
  Error failure = stream_error(brand, *refusal, "Http");
  log.error(failure.message());
  return fail(std::move(failure));
}

// The settings and the address check are set in the constructor, and the methods are const, so one
// request leaves nothing behind for the next.
class OpenAiProtocolClient final : public ProviderClient {
 public:
  OpenAiProtocolClient(const ClientKind& kind, const ProviderSettings& settings)
      : settings_(kind, settings), address_(check_provider_address(settings, settings_.url)) {}

  Result<OpenedStream> open_stream(const ChatRequest& request,
                                   const Context& context) const override {
    TRY(address_);
    TRY(auto post, build_openai_request(settings_, request, Delivery::Streamed));
    // Logged before the send, which moves the request away.
    request.log.raw_request(post.body);
    auto response = send_expecting_stream(std::move(post), settings_.brand, request.log, context);
    if (!response) return fail(with_reasoning_refused(response.error(), request));
    // Made only once the server has accepted the request, so a refused one never builds the coding
    // plan's fallback.
    TRY(auto mapper, make_mapper(request));
    return OpenedStream{std::move(*response), Framing::ServerSentEvents, std::move(mapper)};
  }

  Result<chat::ChatResponse> chat(const ChatRequest& request,
                                  const Context& context) const override {
    TRY(address_);
    TRY(const auto post, build_openai_request(settings_, request, Delivery::Whole));
    request.log.raw_request(post.body);
    return fetch_whole_reply(post, request.log, context);
  }

  Result<std::vector<std::string>> list_models(const Context& context) const override {
    TRY(address_);
    // The models lie beside the chat path: a URL ending in `/v1/chat/completions` becomes
    // `/v1/models`.
    std::string url(trim_suffixes(settings_.url, "/chat/completions"));
    return fetch_model_ids({.url = url + "/models",
                            .headers = {{"Authorization", "Bearer " + settings_.api_key}},
                            .list_key = "data",
                            .id_key = "id"},
                           context);
  }

 private:
  // A refusal that names a member under which reasoning went back is of its own kind, so that the
  // request goes again without it.
  Error with_reasoning_refused(const Error& error, const ChatRequest& request) const {
    // Other kinds, such as a failed connection, pass through unchanged even if their text happens
    // to name a field.
    if (!error.is(ErrorKind::InvalidRequest)) return error;
    // Lowercased so that the server's own spelling of a field in capitals is found too.
    const std::string words = to_lower(error.describe());
    // Looks only for fields that this request really sent; without any, sending it again without
    // reasoning would change nothing.
    for (const chat::ReasoningField field : reasoning_sent(settings_, request)) {
      if (contains(words, name_of(field))) return error.with_kind(ErrorKind::ReasoningRefused);
    }
    return error;
  }

  Result<std::unique_ptr<StreamMapper>> make_mapper(const ChatRequest& request) const {
    // Only the coding plan may ask a second time when its stream brings nothing, so the other
    // dialects need no fallback request.
    if (settings_.dialect != Dialect::CodingPlan) {
      return std::make_unique<OpenAiStreamMapper>(settings_);
    }
    // The stream outlives the history it was given, so its fallback has to be built now.
    TRY(auto fallback, build_openai_request(settings_, request, Delivery::Whole));
    return std::make_unique<CodingPlanStreamMapper>(settings_, std::move(fallback));
  }

  // Must stay declared before `address_`: members are initialised in this order, and the address
  // check reads `settings_.url`.
  OpenAiClientSettings settings_;
  Result<void> address_;  // Whether `settings_.url` can be asked at all.
};

}  // namespace

std::unique_ptr<ProviderClient> make_client(const ClientKind& kind,
                                            const ProviderSettings& settings) {
  return std::make_unique<OpenAiProtocolClient>(kind, settings);
}

}  // namespace zelvane::providers::openai
