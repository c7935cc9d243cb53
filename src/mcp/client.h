#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/first_come_lock.h"
#include "mcp/credentials.h"
#include "mcp/transport.h"

namespace zelvane::mcp {

struct McpLimits {
  Duration start_up = std::chrono::seconds(60);  // From the launch to the last page of tools.
  Duration call = std::chrono::seconds(300);     // The wait for earlier calls included.
};

// One MCP server, which runs for as long as this object lives. After `start`, any thread may use
// it; calls take turns.
class McpClient {
 public:
  // Starts the server, shakes hands and lists its tools. An error names the step and the server. A
  // server that the client runs starts in `directory`, or the current folder where it is empty.
  static Result<std::shared_ptr<McpClient>> start(std::string name,
                                                  const config::McpServerConfig& server,
                                                  const McpLimits& limits, const Context& context,
                                                  fs::path directory = {});

  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;
  ~McpClient();

  const std::string& name() const { return name_; }
  // The objects that the last "tools/list" gave, as the server sent them; a null entry is an empty
  // one. They are listed again whenever the client connects again.
  std::vector<Json> tools() const;

  // The result of "tools/call"; null when the response has none. The server's credentials are
  // hidden in any failure, but not in a successful result, which may be a file's exact text.
  Result<Json> call_tool(std::string_view tool_name, Json arguments, const Context& context);

  // Ends the server for good, without waiting for a call that runs: that call fails, and so does
  // every later one.
  void shut_down();

 private:
  McpClient(std::string name, const config::McpServerConfig& server, fs::path directory,
            const McpLimits& limits, const Context& context);

  TransportPtr new_transport(const Context& context) const;

  // Starts the server, shakes hands and lists its tools.
  Result<void> initialize(const Context& context);
  // Takes its turn, and first connects again when the server has lost the connection.
  Result<Json> request(std::string method, std::optional<Json> params, const Context& context);

  // These expect the turn to be taken.
  Result<void> shake_hands(const Context& context);
  Result<void> list_tools(const Context& context);
  // Connects again when the connection is over, unless the server is to stay stopped. A start
  // has the first start's time, however long the call may wait.
  Result<void> ensure_connection(const Context& context);
  Result<void> reconnect(const Context& context);
  // A new session on the same connection, for a server that forgot the old one.
  Result<void> renew_session(const Context& context);
  Result<Json> exchange(std::string method, std::optional<Json> params, const Context& context);
  // The result of a response, or the server's own error.
  static Result<Json> answer_of(net::RpcMessage response);

  Error without_credentials(const Error& error) const;

  const std::string name_;
  const config::McpServerConfig server_;
  const fs::path directory_;
  const Credentials credentials_;
  const McpLimits limits_;
  mutable std::mutex tools_mutex_;
  std::vector<Json> tools_;  // Guarded by tools_mutex_.
  FirstComeLock turn_;
  // Guarded by turn_ and transport_mutex_ to change; by either to read.
  TransportPtr transport_;
  std::mutex transport_mutex_;
  bool shut_down_ = false;         // Guarded by transport_mutex_.
  bool connection_usable_ = true;  // Guarded by turn_. False after a failed reconnect.
  // Guarded by turn_. For a server that the client runs: the starts since it last answered.
  int restarts_ = 0;
  std::optional<Error> stopped_;  // Guarded by turn_. Why the server is not started again.
};

}  // namespace zelvane::mcp
