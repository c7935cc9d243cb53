#include "lsp/manager.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"

namespace zelvane::lsp {
namespace {

// How long a call waits for a server to answer for the text it was sent. Servers take seconds
// over a file with many large headers; longer than this, and the model is better told to ask
// again. A server that has not read what it was sent for this long is taken to have stalled.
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

  // Starts the server again if it has stopped, and shows it the documents that the stopped one had
  // open; one call restarts it while the others wait. A start that fails leaves the stopped client,
  // for the next call to try again. `restarted` is set when this call started it.
  Result<std::shared_ptr<LspClient>> running_client(const fs::path& root, Duration timeout,
                                                    const ReadText& read, const Context& context,
                                                    bool* restarted = nullptr) {
    auto place = restarting_.join();
    TRY(place.wait(context));
    auto current = client();
    if (current->is_running()) return current;
    log::warn("LSP server {} has stopped; starting it again", config_.name);
    auto started = LspClient::start(config_, root, timeout, context);
    TRY(context.check());
    if (!started) {
      log::warn("Failed to start LSP server {}: {}", config_.name, started.error());
      return current;
    }
    log::info("Started LSP server: {}", config_.name);
    std::shared_ptr<LspClient> fresh = std::move(*started);
    for (const auto& [path, sent] : current->open_documents()) {
      auto text = read(path);
      if (!text) continue;
      if (const auto shown = fresh->sync_document(path, std::move(*text), context); !shown) {
        log::warn("Failed to show {} to LSP server {} again: {}", path_text(path), config_.name,
                  shown.error());
      }
    }
    if (restarted) *restarted = true;
    const std::lock_guard lock(mutex_);
    stopped_ = std::exchange(client_, fresh);
    return fresh;
  }

  // Why the client that was running before the last restart stopped.
  std::string why_restarted() const {
    const std::lock_guard lock(mutex_);
    const auto reason = stopped_ ? stopped_->stop_reason() : std::nullopt;
    return reason.value_or("it had stopped");
  }

 private:
  const config::ServerConfig config_;
  FirstComeLock restarting_;
  mutable std::mutex mutex_;
  std::shared_ptr<LspClient> client_;   // Guarded by mutex_. Never null.
  std::shared_ptr<LspClient> stopped_;  // Guarded by mutex_. The one before, if any.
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

Result<std::vector<std::string>> LspManager::restart_stopped_servers(const ReadText& read,
                                                                     const Context& context) {
  std::vector<std::string> notes;
  for (const auto& [name, server] : servers_) {
    if (server->is_running()) continue;
    bool restarted = false;
    TRY(server->running_client(root_, timeout_, read, context, &restarted));
    if (restarted) {
      notes.push_back(fmt::format("The language server {} was started again: {}.", name,
                                  server->why_restarted()));
    }
  }
  return notes;
}

Result<void> LspManager::tell_written(std::span<const fs::path> paths, const ReadText& read,
                                      const Context& context) {
  if (paths.empty()) return {};
  for (const auto& [name, server] : servers_) {
    const auto client = server->client();
    if (!client->is_running()) continue;
    std::vector<fs::path> sources;
    std::vector<fs::path> others;
    for (const fs::path& path : paths) {
      const bool handled = is_one_of(extension_of(path), server->config().file_extensions);
      (handled ? sources : others).push_back(path);
    }
    if (const auto told = client->tell_written(sources, others, read, context); !told) {
      TRY(context.check());
      log::warn("Failed to tell LSP server {} of written files: {}", name, told.error());
    }
  }
  return {};
}

Result<FileDiagnostics> LspManager::open_and_wait_diagnostics(const fs::path& path,
                                                              const ReadText& read,
                                                              const Context& context) {
  const std::string extension = extension_of(path);
  FileDiagnostics found;
  std::optional<std::string> text;
  for (const auto& [name, server] : servers_) {
    if (!is_one_of(extension, server->config().file_extensions)) continue;
    if (!text) {
      TRY(std::string read_now, read(path));
      text = std::move(read_now);
    }
    const auto client = server->client();
    TRY(auto list, ask_for_diagnostics(*server, path, *text, read, context));
    if (const auto reason = client->stop_reason(); reason && server->client() == client) {
      found.notes.push_back(fmt::format(
          "The language server {} was stopped: {}. The next call starts it again.", name, *reason));
    }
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
    Server& server, const fs::path& path, const std::string& text, const ReadText& read,
    const Context& context) {
  // A server that died since the last call, or dies while it is asked, may not have been noticed
  // when the call began: it is started again once, and asked again.
  for (bool restarted = false;; restarted = true) {
    std::shared_ptr<LspClient> client = server.client();
    auto sent = client->sync_document(path, text, context);
    TRY(context.check());
    const bool died = sent ? false : !client->is_running() && !sent.error().is(ErrorKind::TimedOut);
    std::optional<std::vector<Diagnostic>> list;
    if (sent) {
      const std::uint64_t bytes_sent = client->bytes_sent();
      const Instant began = context.now();
      list = client->await_diagnostics(path, *sent, context.with_timeout(PUBLICATION_WAIT));
      TRY(context.check());
      // Silence alone says nothing, as a server may take long over a file; but one that has not
      // even read what it was sent for the whole wait will not answer any later call either.
      if (!list && client->is_running() && context.now() - began >= PUBLICATION_WAIT &&
          client->has_unread(bytes_sent)) {
        client->stop_unresponsive(PUBLICATION_WAIT);
        return list;
      }
    }
    if (!restarted && (died || (sent && !list && !client->is_running()))) {
      TRY(server.running_client(root_, timeout_, read, context));
      continue;
    }
    if (!sent) {
      log::warn("Failed to send {} to LSP server {}: {}", path_text(path), server.config().name,
                sent.error());
    }
    return list;
  }
}

Result<FileDiagnostics> LspManager::all_diagnostics(const ReadText& read, const Context& context) {
  const Context waiting = context.with_timeout(PUBLICATION_WAIT);
  FileDiagnostics found;
  DiagnosticsByFile merged;
  for (const auto& [name, server] : servers_) {
    const auto client = server->client();
    if (!client->is_running()) continue;
    // All are sent before any answer is awaited, so that the servers work on them together.
    std::map<fs::path, std::optional<SentText>> shown;
    for (const auto& [path, before] : client->open_documents()) {
      auto text = read(path);
      if (!text) {
        std::ignore = client->close_document(path, waiting);
        TRY(context.check());
        continue;
      }
      auto sent = client->sync_document(path, std::move(*text), waiting);
      TRY(context.check());
      shown[path] = sent ? std::optional(*sent) : std::nullopt;
    }
    std::map<fs::path, std::optional<std::vector<Diagnostic>>> answers;
    for (const auto& [path, sent] : shown) {
      if (sent) answers[path] = client->await_diagnostics(path, *sent, waiting);
      TRY(context.check());
    }
    DiagnosticsByFile said = client->all_diagnostics();
    for (const auto& [path, sent] : shown) {
      // What was said of an earlier text is no answer.
      const auto& answer = answers[path];
      if (answer) {
        said[path.native()] = *answer;
      } else {
        said.erase(path.native());
        found.pending = true;
      }
    }
    if (!client->is_running()) continue;
    for (auto& [file, list] : said) add_missing(merged[file], list);
  }
  found.summary = format_diagnostics(std::move(merged));
  return found;
}

}  // namespace zelvane::lsp
