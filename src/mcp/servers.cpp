#include "mcp/servers.h"

#include <exception>
#include <future>

#include "base/log.h"
#include "base/text.h"
#include "base/thread_pool.h"

namespace zelvane::mcp {
namespace {

using ClientPtr = std::shared_ptr<McpClient>;

// Null when the server failed.
ClientPtr start_mcp_server(const std::string& name, const config::McpServerConfig& server,
                           const McpLimits& limits, const Context& context) {
  log::info("Initializing MCP server: {}", name);
  const auto client = McpClient::start(name, server, limits, context);
  if (!client) log::error("{}", client.error());
  return client.value_or(nullptr);
}

std::future<ClientPtr> spawn_mcp_server_start(const std::string& name,
                                              const config::McpServerConfig& server,
                                              const McpLimits& limits, const Context& context) {
  std::packaged_task<ClientPtr()> task(
      [=] { return start_mcp_server(name, server, limits, context); });
  auto client = task.get_future();
  // A task that gets no thread is dropped, which its future reports.
  std::ignore = run_in_background(std::move(task));
  return client;
}

// A session opens only once its servers have started, which the user would otherwise wait for
// without a word of which server it waits for.
constexpr auto WAIT_NOTICE = std::chrono::seconds(3);

// The start-up itself watches the Context, so this wait ends with it.
ClientPtr await_start(std::future<ClientPtr>& start, const std::string& name) {
  try {
    if (start.wait_for(WAIT_NOTICE) == std::future_status::timeout) {
      log::info("Waiting for MCP server {} to start", name);
    }
    return start.get();
  } catch (const std::exception& exception) {
    log::error("MCP initialization task panicked: {}", exception.what());
    return nullptr;
  }
}

bool admit(std::string_view name, bool enabled) {
  if (!enabled) log::info("Skipping disabled MCP server: {}", name);
  return enabled;
}

}  // namespace

std::vector<PlannedServer> plan_mcp_servers(const config::McpServers& configured,
                                            const skills::SkillRegistry& skills,
                                            std::span<const std::string> disabled_skills,
                                            WorkspaceServers workspace) {
  std::vector<PlannedServer> plan;
  for (const auto& [name, server] : configured) {
    if (admit(name, server.enabled)) plan.push_back({name, server});
  }
  for (const skills::Skill& skill : skills.list()) {
    const auto& server = skill.manifest.mcp_server;
    if (!server) continue;
    std::string name = "skill:" + skill.manifest.name;
    if (!admit(name, server->enabled && !is_one_of(skill.manifest.name, disabled_skills))) continue;
    if (skill.origin == skills::SkillOrigin::Workspace && workspace == WorkspaceServers::Held) {
      log::info("Holding back MCP server of a workspace skill in read-only mode: {}", name);
      continue;
    }
    log::info("Loading MCP server from skill: {}", name);
    plan.push_back({std::move(name), *server});
  }
  return plan;
}

std::vector<ClientPtr> start_mcp_servers(std::span<const PlannedServer> plan,
                                         const McpLimits& limits, const Context& context) {
  std::vector<std::future<ClientPtr>> starts;
  for (const PlannedServer& planned : plan) {
    starts.push_back(spawn_mcp_server_start(planned.name, planned.server, limits, context));
  }
  std::vector<ClientPtr> clients;
  for (std::size_t index = 0; index < starts.size(); ++index) {
    if (auto client = await_start(starts[index], plan[index].name)) {
      clients.push_back(std::move(client));
    }
  }
  return clients;
}

}  // namespace zelvane::mcp
