#pragma once

#include <memory>

#include "config/mcp_server.h"
#include "net/json_rpc.h"

namespace zelvane::mcp {

// A connection to one MCP server. Once it is closed and released, the server's process is stopped
// or its session ended, off the caller's thread. Thread-safe.
class McpTransport : public net::RpcConnection {
 public:
  // Starts the server's program or opens its event stream. Called once, before anything is sent.
  virtual Result<void> start(const Context& context) = 0;
  // Whether the server has been reached at all.
  virtual bool is_connected() const = 0;

 protected:
  using RpcConnection::RpcConnection;

 private:
  std::optional<Json> serve(std::string_view method) const final {
    if (method == "ping") return Json::object();
    return std::nullopt;
  }
};

using TransportPtr = std::shared_ptr<McpTransport>;

// A child process, with one message to a line of its standard input and output.
TransportPtr make_stdio_transport(const config::McpServerConfig& server, const Context& context);
// One long event stream from the server, which names the address that messages are posted to.
TransportPtr make_sse_transport(const config::McpServerConfig& server, const Context& context);
// A POST for each message, answered with JSON or with an event stream of its own.
TransportPtr make_streamable_http_transport(const config::McpServerConfig& server,
                                            const Context& context);

}  // namespace zelvane::mcp
