#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "config/mcp_server.h"

namespace zelvane::mcp {

// The secrets in a server's variables, headers and URL. Servers like to quote them when they
// complain, and a complaint goes on to the log, the model and the saved history. Immutable.
class Credentials {
 public:
  explicit Credentials(const config::McpServerConfig& server);

  std::string hidden_in(std::string text) const;
  // In every string of `value`.
  void hide_in(Json& value) const;

 private:
  std::vector<std::string> secrets_;  // Longest first, since one may hold another.
};

}  // namespace zelvane::mcp
