#include "mcp/transport.h"

#include "base/files.h"
#include "net/url.h"

namespace zelvane::mcp {
namespace {

// None when the current directory cannot be read, as when it has been deleted.
Json workspace_roots() {
  Json roots = Json::array();
  std::error_code problem;
  if (const auto directory = current_dir()) {
    const fs::path root = fs::canonical(*directory, problem);
    if (!problem) {
      roots.push_back({{"uri", net::file_uri(root)}, {"name", root.filename().string()}});
    }
  }
  return {{"roots", std::move(roots)}};
}

}  // namespace

std::optional<Json> McpTransport::serve(std::string_view method) const {
  if (method == "ping") return Json::object();
  if (method == "roots/list") return workspace_roots();
  return std::nullopt;
}

}  // namespace zelvane::mcp
