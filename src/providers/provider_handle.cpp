/*
 * Binds one set of settings to the client for its protocol. A chat, whole or streamed, must pass
 * the key check before anything is logged or sent; then the client does the work, and a failure
 * comes back with the API key masked unless the Context gave up first. The kind chosen at
 * construction decides both the client and the rules by which tool calls are read back: `chat`
 * applies these to the finished reply, while a stream takes them along with its log.
 */
#include "providers/provider_handle.h"

#include "providers/anthropic/client.h"
#include "providers/exchange.h"
#include "providers/gemini/client.h"
#include "providers/ollama/client.h"
#include "providers/ollama/request.h"
#include "providers/openai/client.h"
#include "providers/protocol.h"

namespace zelvane::providers {
namespace {

std::unique_ptr<ProviderClient> make_client(const ClientKind& kind,
                                            const ProviderSettings& settings) {
  switch (kind.family) {
    case ClientFamily::Anthropic:
      return anthropic::make_client(kind.provider, settings);
    case ClientFamily::Gemini:
      return gemini::make_client(settings);
    case ClientFamily::Ollama:
      return ollama::make_client(settings);
    case ClientFamily::OpenAi:
      break;
  }
  return openai::make_client(kind, settings);
}

// The rules that a protocol's names of tools and calls, and the schemas of the tools on offer,
// follow.
struct OfferRules {
  CallNameRule names = CallNameRule::Plain;
  SchemaRules schemas = SchemaRules::OpenAi;
};

OfferRules offer_rules(ClientFamily family) {
  switch (family) {
    case ClientFamily::Gemini:
      return {CallNameRule::Gemini, SchemaRules::Gemini};
    case ClientFamily::Anthropic:
      return {CallNameRule::Plain, SchemaRules::MessagesApi};
    case ClientFamily::Ollama:
      return {CallNameRule::Any, SchemaRules::OpenAi};
    case ClientFamily::OpenAi:
      break;
  }
  return {};
}

std::shared_ptr<const CallReadBack> read_back_of(const ToolDefinitions* tools,
                                                 ClientFamily family) {
  // Without tools there is nothing to read back by, and `chat` leaves the calls of the reply as
  // they came.
  if (!tools) return nullptr;
  const OfferRules rules = offer_rules(family);
  return tools->read_back(rules.names, rules.schemas);
}

}  // namespace

// Members are built in the order in which the class declares them, and the later ones read
// `settings_` and `kind_`, so that order must stay. A bad key does not fail here: the result is
// kept for each call to return.
ProviderHandle::ProviderHandle(ProviderSettings settings)
    : settings_(std::move(settings)),
      kind_(choose_client_kind(settings_.provider_id, settings_.protocol)),
      client_(make_client(kind_, settings_)),
      usable_key_(check_provider_key(settings_)) {}

// Defined here because the header only declares `ProviderClient`, and `unique_ptr` needs the whole
// type to delete it.
ProviderHandle::~ProviderHandle() = default;

Result<ChatChunkStream> ProviderHandle::stream_chat(chat::HistoryView messages,
                                                    const ToolDefinitions* tools,
                                                    std::uint64_t output_tokens,
                                                    const chat::SharedMessage* reasoning_since,
                                                    const Context& context) const {
  TRY(usable_key_);
  PacketLog log(kind_.name, "stream_chat", settings_.api_key, context);
  log.request(messages, tools);
  auto opened =
      client_->open_stream({messages, tools, output_tokens, log, reasoning_since}, context);
  // What a client makes of a wait that was given up would only hide the reason.
  TRY(context.check());
  if (!opened) return fail(log.masked(opened.error()));
  return ChatChunkStream(std::move(*opened), std::move(log), read_back_of(tools, kind_.family));
}

bool ProviderHandle::cuts_silently() const { return kind_.family == ClientFamily::Ollama; }

std::uint64_t ProviderHandle::output_asked(std::uint64_t output_tokens) const {
  // For Ollama the argument has no effect: 100 and 8192 both give `NUM_PREDICT`.
  return kind_.family == ClientFamily::Ollama ? ollama::NUM_PREDICT : output_tokens;
}

Result<std::vector<std::string>> ProviderHandle::list_models(const Context& context) const {
  TRY(usable_key_);
  return client_->list_models(context);
}

Result<chat::ChatResponse> ProviderHandle::chat(chat::HistoryView messages,
                                                const ToolDefinitions* tools,
                                                const Context& context) const {
  TRY(usable_key_);
  const PacketLog log(kind_.name, "chat", settings_.api_key, context);
  log.request(messages, tools);
  auto response = client_->chat({messages, tools, settings_.output_max_tokens, log}, context);
  if (!response) {
    // Asked only after a failure, so a whole reply that did arrive is returned even if the Context
    // has ended since.
    TRY(context.check());
    log.error(response.error().message());
    return fail(log.masked(response.error()));
  }
  // Comes before the read-back, so the record holds the calls as the client gave them.
  log.response(*response);
  if (const auto read_back = read_back_of(tools, kind_.family)) {
    for (chat::ToolCallPiece& piece : response->tool_calls) read_back->apply(piece);
  }
  return response;
}

ProviderHandlePtr build_provider_handle(ProviderSettings settings) {
  return std::make_shared<const ProviderHandle>(std::move(settings));
}

}  // namespace zelvane::providers
