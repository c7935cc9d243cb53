#pragma once

#include "agent/agent.h"
#include "config/app_config.h"
#include "session/session.h"

// Which of the configured provider entries a session talks to.
namespace zelvane::session {

// The default model, else the first entry if that is usable; null otherwise.
const config::RuntimeProviderConfig* default_entry(const config::AppConfig& config);

// The model a session was saved with, if it is still configured; else the default entry.
const config::RuntimeProviderConfig* entry_to_resume(const store::SessionSettings& saved,
                                                     const config::AppConfig& config);

CachedModelInfo describe_model(const agent::Agent& agent);

// Switches the agent to this model, makes it the user's default, and saves the session.
Result<void> set_session_model(const AgentLease& lease, const std::string& provider_id,
                               const std::string& model_name, const Context& context);

}  // namespace zelvane::session
