#include "lsp/manager.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"

namespace zelvane::lsp {
namespace {

// How long a call waits for a server to publish for the text it was sent. Servers take seconds
// over a file with many large headers; longer than this, and the model is better told to ask
// again.
constexpr std::chrono::seconds PUBLICATION_WAIT(10);

std::string extension_of(const fs::path& path) {
  return path.extension().native().substr(path.has_extension() ? 1 : 0);
}

}  // namespace

// One configured server, and its client while it runs.
class LspManager::Server {
 public:
  Server(config::ServerConfig config, std::shared_ptr<LspClient> client)
      : config_(std::move(config)), client_(std::move(client)) {}

  const config::ServerConfig& config() const { return config_; }

  std::shared_ptr<LspClient> client() const {
    const std::lock_guard lock(mutex_);
    return client_;
  }

  bool is_running() const { return client()->is_running(); }

  // Starts the server again if it has stopped; one call restarts it while the others wait. A start
  // that fails leaves the stopped client, for the next call to try again.
  Result<std::shared_ptr<LspClient>> running_client(const fs::path& root, Duration timeout,
                                                    const Context& context) {
    auto place = restarting_.join();
    TRY(place.wait(context));
    if (auto current = client(); current->is_running()) return current;
    log::warn("LSP server {} has stopped; starting it again", config_.name);
    auto started = LspClient::start(config_, root, timeout, context);
    TRY(context.check());
    if (!started) {
      log::warn("Failed to start LSP server {}: {}", config_.name, started.error());
      return client();
    }
    log::info("Started LSP server: {}", config_.name);
    std::shared_ptr<LspClient> fresh = std::move(*started);
    const std::lock_guard lock(mutex_);
    client_ = fresh;
    return fresh;
  }

 private:
  const config::ServerConfig config_;
  FirstComeLock restarting_;
  mutable std::mutex mutex_;
  std::shared_ptr<LspClient> client_;  // Guarded by mutex_. Never null.
};

Result<LspManager> LspManager::start_servers(const config::LspConfig& config, const fs::path& root,
                                             const Context& context) {
  LspManager manager(root, std::chrono::milliseconds(config.timeout_ms));
  for (const config::ServerConfig& server : config.servers) {
    auto client = LspClient::start(server, root, manager.timeout_, context);
    TRY(context.check());
    if (client) {
      log::info("Started LSP server: {}", server.name);
      manager.servers_[server.name] = std::make_shared<Server>(server, std::move(*client));
    } else {
      log::warn("Failed to start LSP server {}: {}", server.name, client.error());
    }
  }
  return manager;
}

bool LspManager::has_running_server() const {
  return std::ranges::any_of(servers_,
                             [](const auto& entry) { return entry.second->is_running(); });
}

Result<void> LspManager::restart_stopped_servers(const Context& context) {
  for (const auto& [name, server] : servers_) {
    if (!server->is_running()) TRY(server->running_client(root_, timeout_, context));
  }
  return {};
}

Result<FileDiagnostics> LspManager::open_and_wait_diagnostics(const fs::path& path,
                                                              const Context& context) {
  const std::string extension = extension_of(path);
  FileDiagnostics found;
  for (const auto& [name, server] : servers_) {
    if (!is_one_of(extension, server->config().file_extensions)) continue;
    TRY(auto list, ask_for_diagnostics(*server, path, context));
    if (!list) {
      found.pending = found.pending || server->is_running();
    } else if (!list->empty()) {
      found.summary = format_diagnostics({{path.native(), std::move(*list)}});
      return found;
    }
  }
  return found;
}

Result<std::optional<std::vector<Diagnostic>>> LspManager::ask_for_diagnostics(
    Server& server, const fs::path& path, const Context& context) {
  // A server that died since the last call, or dies while it is asked, may not have been noticed
  // when the call began: it is started again once, and asked again.
  for (bool restarted = false;; restarted = true) {
    std::shared_ptr<LspClient> client = server.client();
    auto sent = client->sync_document(path, context);
    TRY(context.check());
    const bool died = sent ? false : !client->is_running() && !sent.error().is(ErrorKind::TimedOut);
    std::optional<std::vector<Diagnostic>> list;
    if (sent) list = client->await_diagnostics(path, *sent, context.with_timeout(PUBLICATION_WAIT));
    TRY(context.check());
    if (!restarted && (died || (sent && !list && !client->is_running()))) {
      TRY(server.running_client(root_, timeout_, context));
      continue;
    }
    if (!sent) {
      log::warn("Failed to send {} to LSP server {}: {}", path_text(path), server.config().name,
                sent.error());
    }
    return list;
  }
}

DiagnosticSummary LspManager::all_diagnostics() const {
  DiagnosticsByFile merged;
  for (const auto& [name, server] : servers_) {
    for (const auto& [file, list] : server->client()->all_diagnostics()) {
      std::vector<Diagnostic>& all = merged[file];
      all.insert(all.end(), list.begin(), list.end());
    }
  }
  return format_diagnostics(std::move(merged));
}

}  // namespace zelvane::lsp
