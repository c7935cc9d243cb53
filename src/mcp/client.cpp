#include "mcp/client.h"

#include "base/log.h"

namespace zelvane::mcp {
namespace {

constexpr char MCP_PROTOCOL_VERSION[] = "2024-11-05";
// Starts of a server that the client runs, each ended before the server answered, after which it
// is left stopped.
constexpr int MAX_RESTARTS = 3;

bool runs_process(const config::McpServerConfig& server) {
  return server.type == config::McpTransportKind::Stdio;
}

// Only what the client serves: it asks no model on a server's behalf, and a server that cannot
// reach it could never ask for its roots.
Json initialize_params(const McpTransport& transport) {
  Json capabilities = Json::object();
  if (transport.hears_server()) capabilities["roots"] = {{"listChanged", true}};
  return {{"capabilities", std::move(capabilities)},
          {"clientInfo", {{"name", "zelvane"}, {"version", "0.1.0"}}},
          {"protocolVersion", MCP_PROTOCOL_VERSION}};
}

// A limit that begins now, and says so when it is what ended a wait.
class TimeLimit {
 public:
  TimeLimit(Duration limit, const Context& context)
      : limit_(limit), started_(context.now()), context_(context.with_timeout(limit)) {}

  const Context& context() const { return context_; }

  Error explain(Error error) const {
    if (!error.is(ErrorKind::TimedOut) || context_.now() - started_ < limit_) return error;
    const double seconds = std::chrono::duration<double>(limit_).count();
    return Error(fmt::format("MCP request timed out after {}s", seconds), ErrorKind::TimedOut);
  }

 private:
  Duration limit_;
  Instant started_;
  Context context_;
};

}  // namespace

McpClient::McpClient(std::string name, const config::McpServerConfig& server, fs::path directory,
                     const McpLimits& limits, const Context& context)
    : name_(std::move(name)),
      server_(server),
      directory_(std::move(directory)),
      credentials_(server),
      limits_(limits),
      transport_(new_transport(context)) {}

McpClient::~McpClient() { transport_->close(); }

TransportPtr McpClient::new_transport(const Context& context) const {
  switch (server_.type) {
    case config::McpTransportKind::Sse:
      return make_sse_transport(server_, context);
    case config::McpTransportKind::StreamableHttp:
      return make_streamable_http_transport(server_, context);
    case config::McpTransportKind::Stdio:
      break;
  }
  return make_stdio_transport(server_, directory_, context);
}

void McpClient::shut_down() {
  const std::lock_guard lock(transport_mutex_);
  shut_down_ = true;
  transport_->close();
}

Result<std::shared_ptr<McpClient>> McpClient::start(std::string name,
                                                    const config::McpServerConfig& server,
                                                    const McpLimits& limits, const Context& context,
                                                    fs::path directory) {
  const std::shared_ptr<McpClient> client(
      new McpClient(std::move(name), server, std::move(directory), limits, context));
  const TimeLimit limit(limits.start_up, context);
  const auto failed_to = [&](std::string_view step, const Error& error) {
    return fail(client->without_credentials(limit.explain(error))
                    .prefixed(fmt::format("Failed to {} MCP server {}", step, client->name_)));
  };

  if (const auto ready = client->initialize(limit.context()); !ready) {
    return failed_to(client->transport_->is_connected() ? "initialize" : "start", ready.error());
  }
  auto place = client->turn_.join();
  TRY(place.wait(limit.context()));
  if (const auto listed = client->list_tools(limit.context()); !listed) {
    return failed_to("list tools for", listed.error());
  }
  return client;
}

std::vector<Json> McpClient::tools() const {
  const std::lock_guard lock(tools_mutex_);
  return tools_;
}

Result<Json> McpClient::call_tool(std::string_view tool_name, Json arguments,
                                  const Context& context) {
  Json params;
  params["name"] = tool_name;
  params["arguments"] = std::move(arguments);
  const TimeLimit limit(limits_.call, context);
  auto result = request("tools/call", std::move(params), limit.context());
  if (!result) return fail(without_credentials(limit.explain(result.error())));
  if (const Json* failed = find_member(*result, "isError"); failed && *failed == true) {
    credentials_.hide_in(*result);
  }
  return result;
}

Result<void> McpClient::initialize(const Context& context) {
  auto place = turn_.join();
  TRY(place.wait(context));
  TRY(transport_->start(context));
  return shake_hands(context);
}

Result<void> McpClient::shake_hands(const Context& context) {
  TRY(exchange("initialize", initialize_params(*transport_), context));
  // A server that refuses this may still list its tools.
  std::ignore = transport_->notify("notifications/initialized", std::nullopt, context);
  return {};
}

// A server that came back may offer other tools than before.
Result<void> McpClient::reconnect(const Context& context) {
  log::info("Connecting again to MCP server {}", name_);
  {
    const std::lock_guard lock(transport_mutex_);
    transport_->close();
    if (shut_down_) return fail("MCP server {} has been shut down", name_);
    transport_ = new_transport(context);
  }
  TRY(transport_->start(context));
  TRY(shake_hands(context));
  return list_tools(context);
}

Result<void> McpClient::renew_session(const Context& context) {
  TRY(shake_hands(context));
  return list_tools(context);
}

Result<void> McpClient::list_tools(const Context& context) {
  std::vector<Json> tools;
  std::optional<Json> params;
  for (std::optional<Json> previous;;) {
    TRY(Json page, exchange("tools/list", params, context));
    // A server that ignores the cursor would give its first page for ever.
    if (previous && page == *previous) break;
    if (const Json* entries = find_member(page, "tools"); entries && entries->is_array()) {
      for (const Json& entry : *entries) {
        // Null is a tool that the server tells nothing about; anything else is no tool at all.
        if (entry.is_object()) tools.push_back(entry);
        if (entry.is_null()) tools.push_back(Json::object());
      }
    }
    const std::string* cursor = find_string(page, "nextCursor");
    if (!cursor || cursor->empty()) break;
    params = Json{{"cursor", *cursor}};
    previous = std::move(page);
  }
  const std::lock_guard lock(tools_mutex_);
  tools_ = std::move(tools);
  return {};
}

Result<Json> McpClient::request(std::string method, std::optional<Json> params,
                                const Context& context) {
  auto place = turn_.join();
  TRY(place.wait(context));
  // No request of ours is outstanding while the turn is ours.
  transport_->probe(context);
  TRY(ensure_connection(context));
  auto response = transport_->request(method, params, context);
  // The server did not act on a message of a session it no longer knows.
  if (!response && response.error().is(ErrorKind::NotFound)) {
    log::info("MCP server {} has forgotten its session: {}", name_, response.error());
    const bool stream_ended = transport_->needs_new_connection();
    connection_usable_ = false;
    TRY((stream_ended ? reconnect(context) : renew_session(context))
            .prefixed(fmt::format("Failed to start a new session with MCP server {}", name_)));
    connection_usable_ = true;
    response = transport_->request(std::move(method), std::move(params), context);
  }
  const bool has_stopped = transport_->needs_new_connection();
  // A start that answered a call was survived, whatever came after.
  if (response || !has_stopped) restarts_ = 0;
  if (response) return answer_of(std::move(*response));
  Error& error = response.error();
  if (runs_process(server_)) {
    if (!has_stopped) return fail(std::move(error));
    return fail(error.prefixed(fmt::format("MCP server {} stopped", name_)));
  }
  // A server reached over the network is named, as the address alone may not tell which it is.
  if (error.is(ErrorKind::TimedOut) || error.is(ErrorKind::Cancelled)) {
    return fail(std::move(error));
  }
  return fail(error.prefixed(fmt::format("MCP server {}", name_)));
}

// A server that the client runs and that ends at every start is not started again and again, which
// would start a program that fails for each call of the model: after a few starts that it did not
// survive, it stays stopped. One reached over the network may be back at any moment.
Result<void> McpClient::ensure_connection(const Context& context) {
  if (connection_usable_ && !transport_->needs_new_connection()) return {};
  if (stopped_) return fail(*stopped_);
  const auto stay_stopped = [&](const Error& last) {
    stopped_ = last.prefixed(
        fmt::format("MCP server {} stays stopped after {} starts in a row that it did not survive",
                    name_, MAX_RESTARTS));
    log::warn("{}", *stopped_);
    return fail(*stopped_);
  };
  const bool counts = runs_process(server_);
  if (counts && restarts_ == MAX_RESTARTS) {
    return stay_stopped(Error("it stopped again after its last start"));
  }
  connection_usable_ = false;
  if (counts) ++restarts_;
  const TimeLimit limit(limits_.start_up, context);
  if (auto connected = reconnect(limit.context()); !connected) {
    // A start that hung, or was given up, must not leave its process behind.
    transport_->close();
    Error error = limit.explain(connected.error())
                      .prefixed(fmt::format("Failed to reconnect to MCP server {}", name_));
    if (counts && restarts_ == MAX_RESTARTS) return stay_stopped(error);
    return fail(std::move(error));
  }
  connection_usable_ = true;
  return {};
}

Result<Json> McpClient::exchange(std::string method, std::optional<Json> params,
                                 const Context& context) {
  TRY(net::RpcMessage response, transport_->request(std::move(method), std::move(params), context));
  return answer_of(std::move(response));
}

Result<Json> McpClient::answer_of(net::RpcMessage response) {
  if (const auto& error = response.error) {
    return fail("MCP Error {}: {}", error->code, error->message);
  }
  return std::move(response.result).value_or(Json());
}

Error McpClient::without_credentials(const Error& error) const {
  return Error(credentials_.hidden_in(error.message()), error.kind());
}

}  // namespace zelvane::mcp
