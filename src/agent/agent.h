#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/context_usage.h"
#include "agent/learnt_limits.h"
#include "agent/run_records.h"
#include "agent/tool_offer.h"
#include "chat/message.h"
#include "config/compaction_settings.h"
#include "config/provider_entry.h"
#include "providers/handle_cache.h"
#include "store/token_store.h"
#include "tools/core_tool.h"

namespace zelvane::agent {

using ProviderConfigs = std::vector<config::RuntimeProviderConfig>;

struct AgentSetup {
  std::string session_id;
  std::string device_id;
  ProviderConfigs provider_configs;
  std::string provider_id;
  std::string model;  // The model's name at the provider.
  std::optional<std::string> system_prompt;
  tools::ToolList tools;
  // The strategy and ratios by which every estimate of a request is made.
  config::SessionCompactionConfig compaction;
};

// What the loop needs to serve one session: the conversation, the selected model, the tools and
// the token counts. Not thread-safe: the session lets one thread use it at a time.
class Agent {
 public:
  // Fails when the provider entries give no handle for the provider and model.
  static Result<std::unique_ptr<Agent>> create(AgentSetup setup);

  const std::string& session_id() const { return setup_.session_id; }
  const std::string& provider_id() const { return setup_.provider_id; }
  const std::string& model() const { return setup_.model; }
  const ProviderConfigs& provider_configs() const { return setup_.provider_configs; }
  const std::optional<std::string>& system_prompt() const { return setup_.system_prompt; }
  const providers::ProviderHandle& provider_handle() const { return *provider_handle_; }

  // The entry of the selected provider and model, else the provider's first; null without any.
  const config::RuntimeProviderConfig* selected_entry() const;
  // That entry's base URL, or an empty text.
  std::string lookup_base_url() const;
  // That of the model's own entry, or the catalog's when the entry leaves it at 0; never more than
  // the context window.
  OutputLimit output_limit() const;
  // The window that the user gave the model's own entry, else the catalog's (`context_window_of`),
  // or the smaller one that the model's server named in refusing a request of this session.
  std::uint32_t context_window() const;
  // Keeps what a refusal says of the selected model: for the context window, the window and how
  // many tokens the server counted where the estimate gave another figure, so that each later
  // request asks for an output that fits beside its input as the server will count it; for the
  // output limit, the most that it takes.
  void learn_from_refusal(const Error& refusal);
  // What refusals taught of each model, which the summariser reads and adds to as well.
  LearntLimits& learnt_limits() { return learnt_; }
  // The failure of a request that the service refused for not knowing the model: it names the
  // model, the setting that chooses it and the ids that the service lists, asked for once now with
  // the same key (left out where that fails), so that one look is enough to put it right.
  Error explain_unknown_model(const Error& refusal, const Context& context) const;
  // Where the user gives the window of the selected model's server, for a message that asks for
  // it: `context_window` of its entry in the configuration file, or for a provider of the
  // environment, which the file does not hold, the entry to add there (its key is never shown).
  std::string window_setting() const;
  // What the next request may ask for beside the history as it is now: the output limit, under
  // the most that the model's provider named in refusing a request of this session, as
  // `output_for_request` fits it to the window. Fails as a full context when the window leaves
  // too little, or a server that cuts silently might cut the request, so that the history is
  // compacted before the request is sent.
  Result<std::uint64_t> request_output_tokens() const;

  // On a failure the agent has the new prompt but keeps talking through the old handle.
  Result<void> set_system_prompt(std::optional<std::string> prompt);
  // A failure changes nothing.
  Result<void> switch_model(std::string provider_id, std::string model);
  // Takes new provider entries and tools, and talks to the selected model as they describe it. When
  // its provider is gone (`selected_entry` is null), the old handle stays until `switch_model`.
  void reconfigure(ProviderConfigs provider_configs, tools::ToolList tools);

  // The first tool of that name, or null.
  const tools::CoreTool* find_tool(std::string_view name) const;
  // Built on first use after the tools or the model changed.
  const ToolOffer& tool_offer() const;

  // Takes the last message of the history, the user's prompt, as the start of the running turn:
  // the reasoning that came with the turn's calls goes back with them until the next turn. The
  // engine's own prompts to go on start none.
  void begin_turn() { turn_prompt_ = history_.empty() ? nullptr : history_.back(); }
  // The prompt that began the running turn, where reasoning goes back with the calls after it;
  // null where the service refused such reasoning in this session.
  const chat::SharedMessage* reasoning_kept_since() const;
  // After the service refused the reasoning sent back: it is sent no more to this model.
  void leave_out_reasoning();
  // After the service refused the same request without it as well: it was not the reasoning that
  // it refused, so it goes back again.
  void send_reasoning_again();

  // The system prompt is not part of it.
  const chat::History& history() const { return history_; }
  void append(chat::MessagePtr message) { history_.push_back(std::move(message)); }
  // Replaces the history by `messages`, less those that a provider would refuse.
  void import_messages(chat::HistoryView messages);
  // Also forgets the session's token counts.
  void clear_history();
  // Removes replies whose tool calls were never run, as after a guard stop.
  void trim_pending_tool_calls();

  // The estimated input of a request with this history: system prompt and tools included, also
  // beside a session memory, which goes out as a system message of its own. The history is
  // measured as compaction measures it (`estimate_history_tokens`), calls' arguments included.
  std::uint32_t estimate_request_tokens(chat::HistoryView history) const;
  const config::SessionCompactionConfig& compaction_settings() const { return setup_.compaction; }

  TokenUsageSnapshot& session_usage() { return session_usage_; }
  // The input of the last model call, for as long as the history begins with what that call sent:
  // a clear, a compaction or a rollback may end that.
  std::optional<std::uint32_t> reported_input_tokens() const { return reported_input_tokens_; }
  // That count while the history is just what that call sent: none once a reply or a tool result
  // has joined it, or a message has left it.
  std::optional<std::uint32_t> reported_tokens_of_history() const;
  const std::optional<store::TokenRecord>& last_token_record() const { return last_token_record_; }
  // Stores the usage of a model call that was sent the history as it is now, in the background
  // (`store::queue_token_record`): a run waits for its records at its end.
  void record_token_usage(const TokenUsageSnapshot& usage, const chat::ReplyMetadata& metadata,
                          const Context& context);
  // Stores the usage of a request made for the session beside its conversation, such as the
  // summary of a compaction, and counts it in the session's figures.
  void record_side_request(const TokenUsageSnapshot& usage, const chat::ReplyMetadata& metadata,
                           const Context& context);

 private:
  explicit Agent(AgentSetup setup);

  Result<void> fetch_handle(const std::string& provider_id, const std::string& model);
  store::TokenRecord token_record(const TokenUsageSnapshot& usage,
                                  const chat::ReplyMetadata& metadata) const;

  AgentSetup setup_;
  std::string question_id_;  // Tags every token record of this agent.
  providers::ProviderHandleCache provider_handle_cache_;
  providers::ProviderHandlePtr provider_handle_;
  std::uint32_t system_prompt_tokens_ = 0;
  mutable std::optional<ToolOffer> tool_offer_;
  mutable HistoryEstimate history_estimate_;
  chat::History history_;
  TokenUsageSnapshot session_usage_;
  std::optional<store::TokenRecord> last_token_record_;
  std::optional<std::uint32_t> reported_input_tokens_;
  std::ptrdiff_t reported_messages_ = 0;  // How many messages of the history that count covers.
  LearntLimits learnt_;
  chat::MessagePtr turn_prompt_;
  std::set<std::pair<std::string, std::string>> reasoning_refused_;  // By provider, model.
};

}  // namespace zelvane::agent
