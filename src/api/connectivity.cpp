/*
 * Sends one tiny chat message with settings that need not be saved anywhere, and reports how it
 * went. probe_settings combines the caller's address, key and model with the catalog's default
 * sampling values, and a ProviderHandle built from them makes the request under a time limit.
 * Success, timeout and other failures all end up in the returned record, so the outer Result
 * carries a value on each path.
 */
#include "api/connectivity.h"

#include "base/log.h"
#include "base/saturating.h"
#include "base/secrets.h"
#include "base/text.h"
#include "catalog/models.h"
#include "providers/provider_handle.h"

namespace zelvane::api {
namespace {

constexpr std::chrono::seconds TIME_LIMIT{60};
// Keeps the probe short: it takes the place of an output limit from the catalog defaults, which
// supply only the sampling values.
constexpr std::uint64_t PROBE_OUTPUT_TOKENS = 256;

// No protocol is named, so the provider's preset decides it.
providers::ProviderSettings probe_settings(std::string_view provider_id, std::string_view base_url,
                                           const std::string& api_key, std::string_view model) {
  const catalog::ModelParameters& defaults = catalog::model_defaults();
  return {.provider_id = std::string(provider_id),
          .base_url = std::string(base_url),
          .api_key = api_key,
          .model = std::string(model),
          .temperature = defaults.temperature,
          .top_p = defaults.top_p,
          .frequency_penalty = defaults.frequency_penalty,
          .presence_penalty = defaults.presence_penalty,
          .output_max_tokens = PROBE_OUTPUT_TOKENS};
}

}  // namespace

Result<CoreConnectivityResult> check_provider_connectivity(
    const std::string&, const std::string& provider_id, const std::string& base_url,
    const std::string& api_key, const std::string& model_name, const Context& context) {
  const std::string_view provider = trim(provider_id);
  const std::string_view model = trim(model_name);
  const providers::ProviderHandle handle(probe_settings(provider, trim(base_url), api_key, model));
  const chat::History probe{chat::make_message(chat::MessageRole::User, "hi")};

  // The clock starts after the handle is built, so latency covers the chat call and not the
  // preparation.
  const Instant start = context.now();
  const Context limited = context.with_timeout(TIME_LIMIT);
  // The limited context must be the one passed here, as its expiry later tells a timeout from
  // other failures.
  const auto reply = handle.chat(probe, nullptr, limited);

  CoreConnectivityResult result{
      .success = reply.has_value(),
      .latency_ms = saturating_cast<std::uint32_t>(whole_ms(context.now() - start))};
  if (reply) {
    // A reply that names no model is credited to the one that was asked for.
    result.server_model = reply->metadata.model.value_or(std::string(model));
    log::info("[ConnectivityCheck] OK provider={} model={} server_model={} latency={}ms", provider,
              model, result.server_model, result.latency_ms);
  } else if (limited.expired()) {
    // Reached only without a reply: an answer that arrives just as the limit passes still counts
    // as a success. Once the limit has passed, the provider's own error is replaced by this text.
    result.error = fmt::format("Connection timeout ({}s)", TIME_LIMIT.count());
    log::warn("[ConnectivityCheck] TIMEOUT provider={} model={} after {}s", provider, model,
              TIME_LIMIT.count());
  } else {
    // The provider's words, which leave the engine here as a value rather than as a failure.
    result.error = scrub_secrets(reply.error().message());
    log::warn("[ConnectivityCheck] FAIL provider={} model={} error={} latency={}ms", provider,
              model, result.error, result.latency_ms);
  }
  return result;
}

}  // namespace zelvane::api
