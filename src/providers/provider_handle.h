#pragma once

#include <memory>

#include "base/context.h"
#include "chat/chunk.h"
#include "chat/message.h"
#include "providers/chunk_stream.h"
#include "providers/client_kind.h"
#include "providers/provider_settings.h"
#include "providers/tool_definitions.h"

namespace zelvane::providers {

class ProviderClient;

// Talks to one model of one provider, whatever its protocol. Immutable, so any number of threads
// may call it at once. No error that it gives shows the API key. A key that no header could hold
// fails every call before anything is sent, naming where it was set.
class ProviderHandle {
 public:
  explicit ProviderHandle(ProviderSettings settings);
  ~ProviderHandle();

  const ClientKind& kind() const { return kind_; }
  // As they were passed.
  const ProviderSettings& settings() const { return settings_; }

  // Sends the conversation, with the system prompt of the settings, and waits for the reply to
  // begin. `tools` may be null, and the reply may hold `output_tokens`. Where `reasoning_since` is
  // one of the messages, the user's prompt of the running turn, the calls after it take back the
  // reasoning that came with them, where the protocol wants it. With the OpenAI protocol, a request
  // that is refused or cannot be sent still gives a stream: the failure is its first item.
  Result<ChatChunkStream> stream_chat(chat::HistoryView messages, const ToolDefinitions* tools,
                                      std::uint64_t output_tokens,
                                      const chat::SharedMessage* reasoning_since,
                                      const Context& context) const;

  // Sends the conversation and waits for the whole reply, which may hold as much as the settings
  // allow.
  Result<chat::ChatResponse> chat(chat::HistoryView messages, const ToolDefinitions* tools,
                                  const Context& context) const;

  // Whether the server cuts a prompt that passes the window it is sent from the front without a
  // word, rather than refuse it (Ollama): a request must then be known to fit before it goes.
  bool cuts_silently() const;
  // The output that a request which may hold `output_tokens` asks the server for.
  std::uint64_t output_asked(std::uint64_t output_tokens) const;

  // The ids of the models that the service lists for the key of the settings.
  Result<std::vector<std::string>> list_models(const Context& context) const;

 private:
  ProviderSettings settings_;
  const ClientKind& kind_;
  std::unique_ptr<const ProviderClient> client_;
  Result<void> usable_key_;  // Every client sends the key in a header.
};

using ProviderHandlePtr = std::shared_ptr<const ProviderHandle>;

ProviderHandlePtr build_provider_handle(ProviderSettings settings);

}  // namespace zelvane::providers
