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
  // Whether what the server sends of its own accord, such as its requests, reaches this client
  // outside the replies to the client's own requests. The client announces only what it can hear.
  virtual bool hears_server() const { return true; }
  // Whether this connection is over for good, and the server is reached only through a new one.
  virtual bool needs_new_connection() const { return false; }
  // Settles, before a request is sent, whether a server whose state is in doubt still serves; one
  // that does not is taken for ended, and then needs a new connection.
  virtual void probe(const Context& /*context*/) {}

 protected:
  using RpcConnection::RpcConnection;

 private:
  // A ping, and the roots: the workspace, which is the current directory.
  std::optional<Json> serve(std::string_view method) const final;
};

using TransportPtr = std::shared_ptr<McpTransport>;

// A child process, with one message to a line of its standard input and output, started in
// `directory` (empty for the current one).
TransportPtr make_stdio_transport(const config::McpServerConfig& server, fs::path directory,
                                  const Context& context);
// One long event stream from the server, which names the address that messages are posted to.
// Once it has ended, a request fails at once, and one that the server no longer knows of fails
// with ErrorKind::NotFound.
TransportPtr make_sse_transport(const config::McpServerConfig& server, const Context& context);
// A POST for each message, answered with JSON or with an event stream of its own. Each "initialize"
// starts a new session; a request of a session that the server has forgotten fails with
// ErrorKind::NotFound.
TransportPtr make_streamable_http_transport(const config::McpServerConfig& server,
                                            const Context& context);

}  // namespace zelvane::mcp
