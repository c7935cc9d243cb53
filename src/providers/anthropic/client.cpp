/*
 * Talks to services that speak the Messages API, choosing for each call between the official
 * client and a plain HTTP post. make_client picks a row of KINDS; the constructor turns it, with
 * the base URL, into the headers, the request style and the calls that go official, all fixed from
 * then on. open_stream and chat both build their body with write_body, then part: a stream is
 * handed back with a mapper for its endpoint, a whole reply is parsed and converted. Requests made
 * by post and list_models pass check_provider_address first.
 */
#include "providers/anthropic/client.h"

#include <algorithm>

#include "providers/anthropic/messages_api_client.h"
#include "providers/anthropic/messages_response.h"
#include "providers/anthropic/request_builder.h"
#include "providers/anthropic/stream_mapper.h"
#include "providers/exchange.h"
#include "providers/model_list.h"

namespace zelvane::providers::anthropic {
namespace {

constexpr std::string_view STREAM_REFUSAL = "Anthropic compatible stream error";
constexpr std::string_view CHAT_REFUSAL = "Anthropic compatible error";

// MiniMax takes a bearer token, has a path of its own and knows no prompt caching.
enum class Dialect { Anthropic, Minimax };

// The calls that go through MessagesApiClient when the base URL is the official origin.
enum class OfficialCalls { None, Streamed, All };

struct KindTraits {
  ProviderKind kind;
  Dialect dialect;
  OfficialCalls official_calls;
};

// The first row also serves any kind not listed, so its place matters. With the official origin as
// base URL, Streamed sends streams through official_client_ while chat() still posts; All sends
// both.
constexpr auto KINDS = std::to_array<KindTraits>({
    {ProviderKind::Claude, Dialect::Anthropic, OfficialCalls::Streamed},
    {ProviderKind::MoonshotAiPlan, Dialect::Anthropic, OfficialCalls::All},
    {ProviderKind::MoonshotCnPlan, Dialect::Anthropic, OfficialCalls::All},
    {ProviderKind::MinimaxCn, Dialect::Minimax, OfficialCalls::None},
    {ProviderKind::MinimaxCnPlan, Dialect::Minimax, OfficialCalls::None},
    {ProviderKind::MinimaxGlobal, Dialect::Minimax, OfficialCalls::None},
    {ProviderKind::MinimaxGlobalPlan, Dialect::Minimax, OfficialCalls::None},
});

// The version goes out in both dialects; the key travels in one header or the other, never both.
net::Headers compatible_headers(Dialect dialect, const std::string& api_key) {
  net::Headers headers{{"anthropic-version", ANTHROPIC_VERSION}};
  if (dialect == Dialect::Minimax) {
    headers.push_back({"Authorization", "Bearer " + api_key});
  } else {
    headers.push_back({"x-api-key", api_key});
    headers.push_back({"anthropic-beta", "prompt-caching-2024-07-31"});
  }
  return headers;
}

Result<MessagesResponse> read_reply(net::HttpResponse& response, const PacketLog& log,
                                    const Context& context) {
  TRY(const std::string body, read_body(response, context));
  // Logged before parsing, so a body that cannot be decoded is logged too.
  log.raw_response(body);
  if (auto reply = parse_messages_response(body)) return std::move(*reply);
  return fail(undecodable_reply(CHAT_REFUSAL, response, body));
}

class AnthropicProtocolClient final : public ProviderClient {
 public:
  AnthropicProtocolClient(const KindTraits& traits, ProviderSettings settings,
                          std::string_view official_origin)
      : settings_(std::move(settings)),
        headers_(compatible_headers(traits.dialect, settings_.api_key)),
        official_client_(official_origin, settings_.api_key, settings_.time_limit) {
    std::string& base_url = settings_.base_url;
    // Rewritten in place before the checks below, so they and every later request see the final
    // address.
    if (traits.dialect == Dialect::Minimax) base_url = minimax_anthropic_base_url(base_url);
    // Any other base URL leaves official_calls_ at None, and every call is posted with headers_.
    if (is_official_base_url(base_url, official_origin)) official_calls_ = traits.official_calls;
    // official_host has a test of its own, so it does not follow from official_calls_.
    style_ = {.prompt_caching = traits.dialect == Dialect::Anthropic,
              .official_host = is_on_official_host(base_url, official_origin)};
  }

  Result<OpenedStream> open_stream(const ChatRequest& request,
                                   const Context& context) const override {
    TRY(std::string body, write_body(request, Delivery::Streamed));
    // Streamed and All both count here; chat() asks for All.
    const bool official = official_calls_ != OfficialCalls::None;
    TRY(auto response, official ? official_client_.create_message_stream(std::move(body), context)
                                : post(std::move(body), STREAM_REFUSAL, request.log, context));
    // The mapper must match the endpoint that answered, so `official` decides both.
    return OpenedStream{std::move(response), Framing::ServerSentEvents,
                        make_stream_mapper(official ? Endpoint::Official : Endpoint::Compatible)};
  }

  Result<chat::ChatResponse> chat(const ChatRequest& request,
                                  const Context& context) const override {
    TRY(std::string body, write_body(request, Delivery::Whole));
    TRY(const MessagesResponse reply, official_calls_ == OfficialCalls::All
                                          ? ask_official(std::move(body), request.log, context)
                                          : ask_compatible(std::move(body), request.log, context));
    return anthropic_reply_to_chat_response(reply);
  }

  Result<std::vector<std::string>> list_models(const Context& context) const override {
    std::string url = anthropic_messages_url(settings_.base_url);
    TRY(check_provider_address(settings_, url));
    url.resize(url.size() - std::string_view("messages").size());
    // The largest page that the service gives; each names the last id on it.
    return fetch_model_ids(
        {.url = url + "models?limit=1000",
         .headers = headers_,
         .list_key = "data",
         .id_key = "id",
         .paging =
             ModelPaging{.next_key = "last_id", .next_query = "after_id", .more_key = "has_more"}},
        context);
  }

 private:
  Result<std::string> write_body(const ChatRequest& request, Delivery delivery) const {
    TRY(MessagesRequest built, to_anthropic_request(settings_, style_, request));
    // Logged before `stream` is set, so the log does not show the delivery asked for. The test
    // spares a second serialization when logging is off.
    if (packet_log_enabled()) request.log.raw_request(write_messages_request(built));
    built.stream = delivery == Delivery::Streamed;
    return write_messages_request(built);
  }

  Result<MessagesResponse> ask_official(std::string body, const PacketLog& log,
                                        const Context& context) const {
    auto reply = official_client_.create_message(std::move(body), context);
    // The official client gives a parsed reply, so the log holds it written out again rather than
    // the bytes received. A failed call logs nothing here.
    if (reply && packet_log_enabled()) log.raw_response(write_messages_response(*reply));
    return reply;
  }

  Result<MessagesResponse> ask_compatible(std::string body, const PacketLog& log,
                                          const Context& context) const {
    TRY(auto response, post(std::move(body), CHAT_REFUSAL, log, context));
    return read_reply(response, log, context);
  }

  Result<net::HttpResponse> post(std::string body, std::string_view refusal, const PacketLog& log,
                                 const Context& context) const {
    std::string url = anthropic_messages_url(settings_.base_url);
    TRY(check_provider_address(settings_, url));
    return send_expecting_success(
        json_post(std::move(url), headers_, std::move(body), settings_.time_limit), refusal, log,
        context);
  }

  // Must stay first: members are built in declaration order, and headers_ and official_client_
  // read the key from it. The constructor's `settings` has been moved from by then.
  ProviderSettings settings_;
  net::Headers headers_;
  MessagesApiClient official_client_;
  OfficialCalls official_calls_ = OfficialCalls::None;
  RequestStyle style_;
};

}  // namespace

std::unique_ptr<ProviderClient> make_client(ProviderKind kind, ProviderSettings settings,
                                            std::string_view official_origin) {
  const auto* found = std::ranges::find(KINDS, kind, &KindTraits::kind);
  const KindTraits& traits = found != KINDS.end() ? *found : KINDS.front();
  return std::make_unique<AnthropicProtocolClient>(traits, std::move(settings), official_origin);
}

}  // namespace zelvane::providers::anthropic
