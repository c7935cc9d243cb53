/*
 * Keeps the state that one conversation needs between model calls, and works out how much output
 * its next request may ask for. Creation measures the system prompt and fetches a provider handle;
 * later changes of prompt, model or entries go through `fetch_handle` again. A request's estimate
 * adds history, tool offer and system prompt, and `learnt_` then corrects it by earlier refusals.
 * Usage reported for a call is tied to the length of the history it was sent, so it has to be
 * recorded before the reply is appended. Whatever replaces or trims the history drops that count
 * once a message it covers is gone.
 */
#include "agent/agent.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "agent/context_usage.h"
#include "agent/history_cleaning.h"
#include "agent/output_budget.h"
#include "agent/token_accounting.h"
#include "agent/token_estimate.h"
#include "base/log.h"
#include "base/random.h"
#include "base/saturating.h"
#include "base/text.h"
#include "catalog/models.h"
#include "catalog/providers.h"
#include "config/env_providers.h"
#include "net/url.h"

namespace zelvane::agent {
namespace {

using chat::MessageRole;

// What a cached input token costs, where any other token costs 1.
constexpr double CACHED_WEIGHT = 0.25;

// No prompt costs 0. A prompt is measured as a history of one system message, so that it carries
// the same overhead as any message: with default settings "12345678" costs 6 + 2 + 2 tokens for
// overhead, role and text.
std::uint32_t prompt_tokens(const std::optional<std::string>& prompt,
                            const config::SessionCompactionConfig& settings) {
  if (!prompt) return 0;
  return estimate_history_tokens(chat::History{chat::make_message(MessageRole::System, *prompt)},
                                 settings);
}

// With 1000 input tokens, 800 of them cached, 5 of cache creation and 50 of output, this gives 200
// new and 205 effective input tokens, a cost of 0.25 * 800 + 200 + 5 + 50 = 455, savings of 600
// and a hit rate of 80 percent.
store::TokenRecord record_of_counts(const TokenUsageSnapshot& usage) {
  // Stays at 0 where a report names more cached than input tokens; a plain unsigned subtraction
  // would wrap to a huge count.
  const std::uint32_t new_input = saturating_sub(usage.input_tokens, usage.input_cached_tokens);
  // As a double it makes the cost a floating-point sum, which cannot wrap, and keeps the fraction
  // of the hit rate.
  const double cached = usage.input_cached_tokens;
  return {
      .input_tokens = usage.input_tokens,
      .input_cached_tokens = usage.input_cached_tokens,
      .input_new_tokens = new_input,
      .output_tokens = usage.output_tokens,
      .output_thinking_tokens = usage.output_thinking_tokens,
      .cache_creation_tokens = usage.cache_creation_input_tokens,
      .effective_input_tokens = saturating_add(new_input, usage.cache_creation_input_tokens),
      .effective_output_tokens = usage.output_tokens,
      .api_cost = CACHED_WEIGHT * cached + new_input + usage.cache_creation_input_tokens +
                  usage.output_tokens,
      .cache_savings = (1 - CACHED_WEIGHT) * cached,
      .cache_hit_rate = usage.input_tokens == 0 ? 0 : cached / usage.input_tokens * 100,
      .is_estimated = usage.estimated,
  };
}

}  // namespace

// `setup_` is declared first and so initialised first; the prompt is measured from it because the
// parameter has been moved from by then.
Agent::Agent(AgentSetup setup)
    : setup_(std::move(setup)),
      question_id_(random_uuid()),
      system_prompt_tokens_(prompt_tokens(setup_.system_prompt, setup_.compaction)) {}

// An agent leaves here only with a handle fetched, which is what lets `provider_handle()`
// dereference without a check. On a failure the half-made agent is destroyed with its pointer.
Result<std::unique_ptr<Agent>> Agent::create(AgentSetup setup) {
  // The constructor is private, so `std::make_unique` could not call it.
  std::unique_ptr<Agent> agent(new Agent(std::move(setup)));
  TRY(agent->fetch_handle(agent->provider_id(), agent->model()));
  return agent;
}

// Looked up afresh at each call. The pointer leads into `setup_.provider_configs`, so it must not
// be kept across `reconfigure`.
const config::RuntimeProviderConfig* Agent::selected_entry() const {
  return providers::find_entry(provider_configs(), provider_id(), model());
}

std::string Agent::lookup_base_url() const {
  const auto* entry = selected_entry();
  return entry ? entry->base_url : std::string();
}

OutputLimit Agent::output_limit() const {
  const auto* entry = selected_entry();
  // The lookup may fall back to the provider's first entry, which describes another model; the
  // name check keeps that model's limit from being applied here. A limit of 0 means unset and
  // leads to the catalog.
  if (entry && entry->model_name == model() && entry->output_max_tokens != 0) {
    return {.tokens = catalog::output_within_window(entry->output_max_tokens, context_window()),
            .configured = true};
  }
  return {.tokens = catalog::output_within_window(
              catalog::model_config_for(model()).output_max_tokens, context_window())};
}

// Lowers the configured or catalog limit to what the provider accepts, scales the estimated input
// to the server's way of counting, then fits the output into what the window leaves. Both failures
// are `ContextLimit` errors, raised before anything is sent.
Result<std::uint64_t> Agent::request_output_tokens() const {
  OutputLimit limit = output_limit();
  limit.tokens = learnt_.output_within(provider_id(), model(), limit.tokens);
  // If a server counted 500 tokens where the estimate said 1000, a further estimate of 1000 is
  // taken as 500 here.
  const std::uint32_t input =
      learnt_.scaled_input(provider_id(), model(), estimate_request_tokens(history_));
  const std::uint32_t window = context_window();
  const auto tokens = output_for_request(limit, window, input);
  if (!tokens) {
    return fail(ErrorKind::ContextLimit,
                "About {} tokens of input leave too little room for a reply in the model's "
                "context window of {} tokens",
                input, window);
  }
  // Such a server refuses nothing: what passes its window it cuts from the front, instructions
  // first, so what would not surely fit is not sent.
  const providers::ProviderHandle& handle = provider_handle();
  // The handle may ask for another amount than it is given, so the check uses the amount that will
  // really be asked, while the caller gets the count from before that step.
  const std::uint64_t asked = handle.output_asked(*tokens);
  if (handle.cuts_silently() && input > most_uncut_input(window, asked)) {
    return fail(ErrorKind::ContextLimit,
                "About {} tokens of input and the {} of output asked would pass the context "
                "window of {} tokens that the server is given, which it would cut without a word",
                input, asked, window);
  }
  return *tokens;
}

// Call this before the history changes: the server's count is compared with an estimate made now,
// and a message added or compacted away in between would distort the ratio. The estimate goes in
// unscaled.
void Agent::learn_from_refusal(const Error& refusal) {
  // The estimate of the history as it stands is that of the refused request.
  learnt_.learn(provider_id(), model(), refusal, estimate_request_tokens(history_));
}

// Null also before the first turn. `turn_prompt_` holds its own reference to the message, so the
// pointer outlives a replaced history, but not the next `begin_turn`.
const chat::SharedMessage* Agent::reasoning_kept_since() const {
  return reasoning_refused_.contains({provider_id(), model()}) ? nullptr : turn_prompt_.get();
}

// Kept by provider and model, so a switch to another model sends reasoning again, and a switch
// back still leaves it out. Repeating the call changes nothing.
void Agent::leave_out_reasoning() { reasoning_refused_.insert({provider_id(), model()}); }

void Agent::send_reasoning_again() { reasoning_refused_.erase({provider_id(), model()}); }

Error Agent::explain_unknown_model(const Error& refusal, const Context& context) const {
  constexpr std::size_t MOST_IDS_SHOWN = 200;
  const auto variables = config::env_provider_variables(provider_id());
  const std::string setting =
      variables ? fmt::format("the variable {}", variables->model)
                : fmt::format("`model_name` of the provider entry \"{}\" in the configuration file",
                              provider_id());
  std::string message = fmt::format(
      "The service does not know the model \"{}\": set {} to one "
      "that it knows",
      model(), setting);
  // A list that is read but empty adds nothing and logs nothing; a failed listing is logged, and
  // the caller still gets the explanation without ids.
  if (auto ids = provider_handle().list_models(context); ids && !ids->empty()) {
    // Of 250 ids, 200 are shown and "and 50 more" follows; up to 200, `more` is 0 and the resize
    // keeps them all.
    const std::size_t more = ids->size() > MOST_IDS_SHOWN ? ids->size() - MOST_IDS_SHOWN : 0;
    ids->resize(ids->size() - more);
    message += fmt::format(". It lists {}{}", join(*ids, ", "),
                           more == 0 ? "" : fmt::format(" and {} more", more));
  } else if (!ids) {
    log::warn("[Agent] The service's list of models could not be read: {}", ids.error());
  }
  return refusal.wrapped(message);
}

std::string Agent::window_setting() const {
  const auto variables = config::env_provider_variables(provider_id());
  const auto* entry = selected_entry();
  // A provider with no environment variables has its entry in the file already, so naming the
  // member is enough; without an entry there is nothing to build an example from.
  if (!variables || !entry) {
    return "as `context_window` of the provider entry in the configuration file";
  }
  const auto url = net::Url::parse(entry->base_url);
  const LearntLimits::Limits* learnt = learnt_.find(provider_id(), model());
  // A learnt window of 0 means that no refusal named one, so a placeholder is shown for the user
  // to fill in.
  const std::string window = learnt && learnt->window != 0 ? std::to_string(learnt->window)
                                                           : "<the window its server holds>";
  // The variables set no window, so the server needs an entry of its own in the file. The entry is
  // shown without a key member: an error's text is scrubbed, and a key's value is never shown.
  const std::string_view own_id =
      std::string_view(provider_id()).substr(0, provider_id().rfind(catalog::ENV_PROVIDER_SUFFIX));
  // Doubled braces print as single ones. `dump_json` quotes and escapes the values, so that the
  // entry can be pasted as JSON. A base URL that does not parse is shown as an empty text, not in
  // its raw form.
  return fmt::format(
      "as `context_window` of an entry for this server in the `providers` of the configuration "
      "file, since {} and {} set no window: {{\"provider_id\": {}, \"provider_protocol\": {}, "
      "\"model_name\": {}, \"base_url\": {}, \"context_window\": {}}}; such an entry needs an "
      "`api_key` of its own, as {} is read for the provider of the environment alone",
      variables->base_url, variables->model, dump_json(Json(own_id)),
      dump_json(Json(entry->provider_protocol)), dump_json(Json(model())),
      dump_json(Json(url ? url->redacted() : std::string())), window, variables->api_key);
}

std::uint32_t Agent::context_window() const {
  return learnt_.window_within(provider_id(), model(),
                               providers::context_window_of(selected_entry(), model()));
}

Result<void> Agent::set_system_prompt(std::optional<std::string> prompt) {
  // Has to come before the move on the next line, which empties `prompt`. The new prompt must in
  // turn be in `setup_` before the fetch, which reads it from there.
  system_prompt_tokens_ = prompt_tokens(prompt, setup_.compaction);
  setup_.system_prompt = std::move(prompt);
  return fetch_handle(provider_id(), model());
}

Result<void> Agent::switch_model(std::string provider_id, std::string model) {
  // Fails only if the provider has no entry at all: a model without one is served through the
  // provider's first entry.
  if (!providers::find_entry(provider_configs(), provider_id, model)) {
    return fail("Provider not found: {}", provider_id);
  }
  // Fetched before `setup_` is touched, so that a failure, such as a duplicate entry, leaves the
  // old model selected.
  TRY(fetch_handle(provider_id, model));
  setup_.provider_id = std::move(provider_id);
  setup_.model = std::move(model);
  // The offer's write hint is derived from the model's output limit.
  tool_offer_.reset();
  return {};
}

void Agent::reconfigure(ProviderConfigs provider_configs, tools::ToolList tools) {
  setup_.provider_configs = std::move(provider_configs);
  setup_.tools = std::move(tools);
  tool_offer_.reset();
  // Cached handles were built from the old entries, so they go before the fetch, which could
  // otherwise return one of them. A failed fetch is ignored, as `provider_handle_` holds the
  // previous handle apart from the cache.
  provider_handle_cache_.clear();
  std::ignore = fetch_handle(provider_id(), model());
}

// The ids are parameters so that `switch_model` can try a model before selecting it; entries and
// system prompt are read from `setup_`. An error returns before `provider_handle_` is assigned.
Result<void> Agent::fetch_handle(const std::string& provider_id, const std::string& model) {
  TRY(provider_handle_,
      providers::provider_handle_cache_get(provider_handle_cache_, provider_id, model,
                                           provider_configs(), system_prompt()));
  return {};
}

const tools::CoreTool* Agent::find_tool(std::string_view name) const {
  // The projection works through the pointers in the list, as `std::invoke` dereferences them. The
  // result is borrowed from `setup_.tools`.
  const auto found = std::ranges::find(setup_.tools, name, &tools::CoreTool::name);
  return found == setup_.tools.end() ? nullptr : found->get();
}

// This const method fills a mutable cache, so even readers must not share an agent between
// threads. The reference ends when `switch_model` or `reconfigure` resets the offer.
const ToolOffer& Agent::tool_offer() const {
  if (!tool_offer_) {
    const WriteBudget budget{provider_id(), model(), output_limit()};
    tool_offer_.emplace(core_write_budget_hint(setup_.tools, budget));
  }
  return *tool_offer_;
}

// `history_` is assigned only after the last use of `messages`, so the view may point into the
// current history.
void Agent::import_messages(chat::HistoryView messages) {
  chat::History cleaned = clean_message_history(messages);
  if (const std::size_t removed = messages.size() - cleaned.size(); removed > 0) {
    log::warn(
        "[Agent] import_messages: removed {} orphan/empty messages during import. session_id={}",
        removed, session_id());
  }
  for (auto& message : cleaned) message = upgrade_legacy_tool_result(std::move(message));
  // Counts the leading messages that both histories share. If the last call sent 4 and only 3
  // still match, its input count no longer describes a prefix and is dropped; with 4 or more it
  // stays. An empty import matches 0.
  const auto unchanged = std::ranges::mismatch(history_, cleaned).in1 - history_.begin();
  if (unchanged < reported_messages_) reported_input_tokens_.reset();
  history_ = std::move(cleaned);
  history_estimate_.forget();
}

void Agent::clear_history() {
  import_messages({});
  // Limits learnt from refusals, models that refused reasoning and the last token record survive a
  // clear.
  session_usage_ = {};
}

void Agent::trim_pending_tool_calls() {
  const std::size_t original_size = history_.size();
  // Tests before it decrements, so the unsigned index neither wraps nor enters the loop for an
  // empty history. Going backwards, an erase shifts only messages already visited.
  for (std::size_t index = original_size; index-- > 0;) {
    const chat::SharedMessage& message = *history_[index];
    // Only the run's own calls can dangle: what lies before its prompt or a result stays, as a
    // history that carries its results in user messages may hold no tool message at all.
    if (message.role == MessageRole::Tool || message.role == MessageRole::User) break;
    if (message.role != MessageRole::Assistant || message.calls().empty()) continue;
    log::warn(
        "[Agent] trim_pending_tool_calls: "
        "removing dangling assistant with tool_calls at index {}. session_id={}",
        index, session_id());
    // The count covers indices 0 to `reported_messages_` - 1. A dangling reply to a call that sent
    // 4 messages sits at index 4, so removing it keeps the count.
    if (std::cmp_less(index, reported_messages_)) reported_input_tokens_.reset();
    history_.erase(history_.begin() + static_cast<std::ptrdiff_t>(index));
  }
  if (history_.size() < original_size) {
    log::warn(
        "[Agent] Post-loop cleanup: removed {} dangling assistant+tool_call message(s) to prevent "
        "corrupted session history. session_id={}",
        original_size - history_.size(), session_id());
  }
}

// Takes the history as a parameter, so that one not yet adopted can be measured too. The sums stop
// at the largest value instead of wrapping to a small one that would seem to fit.
std::uint32_t Agent::estimate_request_tokens(chat::HistoryView history) const {
  const std::uint32_t tokens =
      saturating_add(history_estimate_(history, setup_.compaction), tool_offer().estimated_tokens);
  return saturating_add(tokens, system_prompt_tokens_);
}

std::optional<std::uint32_t> Agent::reported_tokens_of_history() const {
  // Comparing lengths is enough here, since a change among the covered messages has already reset
  // the count. After a call that sent 4 messages, the appended reply makes 5, and the answer is
  // none.
  if (reported_messages_ != std::ssize(history_)) return std::nullopt;
  return reported_input_tokens_;
}

// Must run before the reply joins the history, because the present length is stored as what the
// call was sent. It leaves `session_usage_` alone, unlike `record_side_request`.
void Agent::record_token_usage(const TokenUsageSnapshot& usage, const chat::ReplyMetadata& metadata,
                               const Context& context) {
  const store::TokenRecord& record = last_token_record_.emplace(token_record(usage, metadata));
  store::queue_token_record(record, context);
  reported_input_tokens_ = record.input_tokens;
  reported_messages_ = std::ssize(history_);
}

// Leaves the last record and the reported input as they are, since this request did not send the
// conversation's history. The record is written directly, not queued.
void Agent::record_side_request(const TokenUsageSnapshot& usage,
                                const chat::ReplyMetadata& metadata, const Context& context) {
  store::write_token_record(token_record(usage, metadata), context);
  session_usage_ = add_usage(session_usage_, usage);
}

// Provider and model are read at this moment, so a call has to be recorded before `switch_model`.
// The request id is new for each record, while the question id stays the same for the agent's
// life.
store::TokenRecord Agent::token_record(const TokenUsageSnapshot& usage,
                                       const chat::ReplyMetadata& metadata) const {
  store::TokenRecord record = record_of_counts(usage);
  record.request_id = random_uuid();
  record.timestamp_ms = static_cast<std::uint64_t>(unix_time_ms());
  record.question_id = question_id_;
  record.session_id = session_id();
  record.provider_id = provider_id();
  record.model_name = model();
  record.device_id = setup_.device_id;
  record.response_id = metadata.response_id;
  record.server_model = metadata.model;
  record.system_fingerprint = metadata.system_fingerprint;
  record.server_created = metadata.created;
  return record;
}

}  // namespace zelvane::agent
