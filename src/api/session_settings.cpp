/*
 * Reads and changes the modes, model and agent of one live session, and times a request to its
 * model's server. Work on the agent goes through a lease, so it waits its turn in the session's
 * line; mode reads and the latency check look at the session state directly. The mode setters
 * write the state before they return a job, and leave to the job what needs the agent or the saved
 * metadata.
 */
#include "api/session_settings.h"

#include <algorithm>

#include "api/session_jobs.h"
#include "base/saturating.h"
#include "config/app_config.h"
#include "net/http.h"
#include "session/model_choice.h"
#include "session/rebuild.h"
#include "session/switches.h"
#include "session/system_prompt.h"

namespace zelvane::api {
namespace {

using session::AgentLease;

// The time to connect and get the head of any answer, whatever its status.
Result<CoreLatencyResult> probe(const session::CachedModelInfo& model, const Context& context) {
  using namespace std::chrono_literals;
  // `at_most_once` gives it a connection of its own.
  const net::HttpRequest request{
      .url = model.base_url, .user_agent = "", .total_timeout = 5s, .at_most_once = true};
  const Instant start = context.now();
  TRY(const auto response, net::send(request, context).prefixed("Request failed"));
  // Reached only when `send` gave an answer: a failed or timed-out request returns its error above
  // and never a latency.
  return CoreLatencyResult{saturating_cast<std::uint32_t>(whole_ms(context.now() - start)),
                           model.provider_id, model.model_id, model.model_name};
}

// Handed to `read_agent` as a plain function, from which it deduces the job's type. It runs under
// the lease, since the provider configs are the agent's own.
std::vector<CoreModelOption> models_of(const agent::Agent& agent) {
  return model_options(agent.provider_configs());
}

}  // namespace

Job<void> set_agent_mode(const SessionHandle& handle, const std::string& mode) {
  TRY(const auto live, live_session(handle));
  // Written now and not in the job, so a running turn can see the new mode while the job still
  // waits for that turn to end.
  live->state()->agent_mode = session::parse_agent_mode(mode);
  return change_agent(live, [](const AgentLease& lease, const Context& context) -> Result<void> {
    // The system prompt comes first; if refreshing it fails, the job ends with that error and
    // saves no metadata.
    TRY(session::refresh_system_prompt(lease));
    return lease.session().persist_metadata(context);
  });
}

Job<void> set_approval_mode(const SessionHandle& handle, const std::string& mode) {
  TRY(const auto live, live_session(handle));
  // The switch itself happens here, at once, and its result picks the job. True means that the
  // agent needs work too, so the job takes a place in line now. `apply_approval_switch` gets that
  // lease without a wait before it, unlike the work given to `change_agent`.
  if (session::switch_approval_mode(*live, session::parse_approval_mode(mode))) {
    return [lease = AgentLease(live)](const Context& context) mutable {
      return session::apply_approval_switch(lease, context);
    };
  }
  // Here the agent needs nothing, so no lease is taken. The job holds its own `live`, because
  // `handle` is a reference and may be gone when it runs.
  return [live](const Context& context) { return live->persist_metadata(context); };
}

Result<session::AgentMode> get_agent_mode(const SessionHandle& handle) {
  TRY(const auto live, live_session(handle));
  return live->state()->agent_mode;
}

Result<session::ApprovalMode> get_approval_mode(const SessionHandle& handle) {
  TRY(const auto live, live_session(handle));
  return live->state()->approval_mode;
}

Job<void> set_model(const SessionHandle& handle, std::string provider_id, std::string model_name) {
  auto work = [provider = std::move(provider_id), model = std::move(model_name)](
                  const AgentLease& lease, const Context& context) {
    return session::set_session_model(lease, provider, model, context);
  };
  // There is no `live_session` check up front: a session that has been forgotten is noticed in the
  // job, by `wait_while_live`.
  return change_agent(handle.session, std::move(work));
}

Job<std::vector<CoreModelOption>> get_available_models(const SessionHandle& handle) {
  return read_agent(handle.session, models_of);
}

Job<CoreLatencyResult> check_latency(const SessionHandle& handle) {
  TRY(const auto live, live_session(handle));
  // A copy, so the job measures the model chosen at the time of the call, even if the session
  // changes models before it runs.
  const session::CachedModelInfo model = live->state()->model_info;
  return [model](const Context& context) { return probe(model, context); };
}

Job<void> reload_config(const SessionHandle& handle) {
  TRY(const auto live, live_session(handle));
  return change_agent(live, [](const AgentLease& lease, const Context& context) {
    return session::rebuild_session_agent(lease, session::ServerRestart::Always, context);
  });
}

Result<std::size_t> get_enabled_mcp_count(const SessionHandle& handle, const Context& context) {
  // Checks only that the session is live. The count comes from the configuration as loaded now,
  // not from what the session's agent was built with.
  TRY(live_session(handle));
  TRY(const auto config, config::load_config(context.environment()).prefixed(config::LOAD_FAILURE));
  return std::ranges::count_if(config.mcp_servers,
                               [](const auto& server) { return server.second.enabled; });
}

}  // namespace zelvane::api
