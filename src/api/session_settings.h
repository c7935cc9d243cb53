#pragma once

#include <string>
#include <vector>

#include "api/catalogs.h"
#include "api/job.h"
#include "api/session_handle.h"
#include "session/modes.h"

// A live session's modes, model and equipment.
namespace zelvane::api {

struct CoreLatencyResult {
  std::uint32_t latency_ms = 0;
  std::string provider_id;
  std::string model_id;
  std::string model_name;

  static constexpr auto fields() {
    using Self = CoreLatencyResult;
    return std::tuple{field("latencyMs", &Self::latency_ms),
                      field("providerId", &Self::provider_id), field("modelId", &Self::model_id),
                      field("modelName", &Self::model_name)};
  }
};

// A new mode holds from the next tool call on, even in a running turn.
Job<void> set_agent_mode(const SessionHandle& handle, const std::string& mode);
Job<void> set_approval_mode(const SessionHandle& handle, const std::string& mode);
Result<session::AgentMode> get_agent_mode(const SessionHandle& handle);
Result<session::ApprovalMode> get_approval_mode(const SessionHandle& handle);

Job<void> set_model(const SessionHandle& handle, std::string provider_id, std::string model_name);
Job<std::vector<CoreModelOption>> get_available_models(const SessionHandle& handle);
// Does not wait for a running turn.
Job<CoreLatencyResult> check_latency(const SessionHandle& handle);

Job<void> reload_config(const SessionHandle& handle);
Result<std::size_t> get_enabled_mcp_count(const SessionHandle& handle, const Context& context);

}  // namespace zelvane::api
