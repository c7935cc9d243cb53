#include "lsp/manager.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"

namespace zelvane::lsp {
namespace {

// The protocol has no way to say that a server is done with a document.
constexpr std::chrono::milliseconds PUBLICATION_WAIT(500);

std::string extension_of(const fs::path& path) {
  return path.extension().native().substr(path.has_extension() ? 1 : 0);
}

}  // namespace

Result<LspManager> LspManager::start_servers(const config::LspConfig& config, const fs::path& root,
                                             const Context& context) {
  LspManager manager;
  for (const config::ServerConfig& server : config.servers) {
    auto client =
        LspClient::start(server, root, std::chrono::milliseconds(config.timeout_ms), context);
    TRY(context.check());
    if (client) {
      log::info("Started LSP server: {}", server.name);
      manager.servers_[server.name] = {server.file_extensions, std::move(*client)};
    } else {
      log::warn("Failed to start LSP server {}: {}", server.name, client.error());
    }
  }
  return manager;
}

bool LspManager::has_running_server() const {
  return std::ranges::any_of(servers_,
                             [](const auto& entry) { return entry.second.client->is_running(); });
}

Result<DiagnosticSummary> LspManager::open_and_wait_diagnostics(const fs::path& path,
                                                                const Context& context) {
  const std::string extension = extension_of(path);
  for (const auto& [name, server] : servers_) {
    if (!is_one_of(extension, server.file_extensions) || !server.client->is_running()) continue;
    // A file that cannot be sent may still have diagnostics from the server's own reading of it.
    if (const auto synced = server.client->sync_document(path, context); !synced) {
      log::warn("Failed to send {} to LSP server {}: {}", path_text(path), name, synced.error());
      if (!server.client->is_running()) continue;
    }
    TRY(context.sleep_for(PUBLICATION_WAIT));
    auto list = server.client->get_diagnostics(path);
    if (!list.empty()) return format_diagnostics({{path.native(), std::move(list)}});
  }
  TRY(context.check());
  return DiagnosticSummary();
}

DiagnosticSummary LspManager::all_diagnostics() const {
  DiagnosticsByFile merged;
  for (const auto& [name, server] : servers_) {
    for (const auto& [file, list] : server.client->all_diagnostics()) {
      std::vector<Diagnostic>& all = merged[file];
      all.insert(all.end(), list.begin(), list.end());
    }
  }
  return format_diagnostics(std::move(merged));
}

}  // namespace zelvane::lsp
