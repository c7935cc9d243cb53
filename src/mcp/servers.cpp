#include "mcp/servers.h"

#include <exception>
#include <future>

#include "base/log.h"
#include "base/text.h"
#include "base/thread_pool.h"

namespace zelvane::mcp {
namespace {

using ClientPtr = std::shared_ptr<McpClient>;

// An argument that names a path by its own form: ".", "..", or one that begins with "./" or "../",
// alone or as the value of an option ("--root=."). A bare word may be a package or a module.
std::optional<std::size_t> relative_path_at(std::string_view argument) {
  const std::size_t equals = argument.find('=');
  const std::size_t at =
      argument.starts_with('-') && equals != std::string_view::npos ? equals + 1 : 0;
  const std::string_view value = argument.substr(at);
  if (value == "." || value == ".." || value.starts_with("./") || value.starts_with("../")) {
    return at;
  }
  return std::nullopt;
}

std::string made_absolute(std::string_view argument, const fs::path& workspace) {
  const auto at = relative_path_at(argument);
  if (!at) return std::string(argument);
  fs::path path = (workspace / argument.substr(*at)).lexically_normal();
  if (path.filename().empty() && path.has_parent_path() && path != path.root_path()) {
    path = path.parent_path();
  }
  return fmt::format("{}{}", argument.substr(0, *at), path_text(path));
}

// The entry as it starts, and the folder that it starts in.
std::pair<config::McpServerConfig, fs::path> launch_form(const PlannedServer& planned) {
  config::McpServerConfig server = planned.server;
  if (!planned.held || server.type != config::McpTransportKind::Stdio) return {server, {}};
  for (std::string& argument : server.args) {
    argument = made_absolute(argument, planned.held->workspace);
  }
  return {server, planned.held->home};
}

// Null when the server failed.
ClientPtr start_mcp_server(const PlannedServer& planned, const McpLimits& limits,
                           const Context& context) {
  log::info("Initializing MCP server: {}", planned.name);
  const auto [server, directory] = launch_form(planned);
  const auto client = McpClient::start(planned.name, server, limits, context, directory);
  if (!client) log::error("{}", client.error());
  return client.value_or(nullptr);
}

std::future<ClientPtr> spawn_mcp_server_start(const PlannedServer& planned, const McpLimits& limits,
                                              const Context& context) {
  std::packaged_task<ClientPtr()> task([=] { return start_mcp_server(planned, limits, context); });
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

bool PlannedServer::serves_as(const PlannedServer& planned) const {
  return *this == planned ||
         (name == planned.name && server == planned.server && held && !planned.held);
}

std::vector<PlannedServer> plan_mcp_servers(const config::McpServers& configured,
                                            const skills::SkillRegistry& skills,
                                            std::span<const std::string> disabled_skills,
                                            const std::optional<HeldWorkspace>& held) {
  std::vector<PlannedServer> plan;
  for (const auto& [name, server] : configured) {
    if (admit(name, server.enabled)) plan.push_back({name, server, held});
  }
  for (const skills::Skill& skill : skills.list()) {
    const auto& server = skill.manifest.mcp_server;
    if (!server) continue;
    std::string name = "skill:" + skill.manifest.name;
    if (!admit(name, server->enabled && !is_one_of(skill.manifest.name, disabled_skills))) continue;
    if (skill.origin == skills::SkillOrigin::Workspace && held) {
      log::info("Holding back MCP server of a workspace skill in read-only mode: {}", name);
      continue;
    }
    log::info("Loading MCP server from skill: {}", name);
    plan.push_back({std::move(name), *server, held});
  }
  return plan;
}

std::vector<ClientPtr> start_mcp_servers(std::span<const PlannedServer> plan,
                                         const McpLimits& limits, const Context& context) {
  std::vector<std::future<ClientPtr>> starts;
  for (const PlannedServer& planned : plan) {
    starts.push_back(spawn_mcp_server_start(planned, limits, context));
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
