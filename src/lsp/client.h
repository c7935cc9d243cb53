#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/first_come_lock.h"
#include "config/lsp_settings.h"
#include "lsp/diagnostic.h"
#include "lsp/transport.h"

namespace zelvane::lsp {

// One language server, which runs for as long as this object lives. Paths are absolute and normal.
// Thread-safe.
class LspClient {
 public:
  // Starts the server and shakes hands. `timeout` bounds that, and each later write.
  static Result<std::unique_ptr<LspClient>> start(const config::ServerConfig& server,
                                                  const fs::path& root, Duration timeout,
                                                  const Context& context);

  LspClient(const LspClient&) = delete;
  LspClient& operator=(const LspClient&) = delete;
  ~LspClient();

  // False once the server has gone, or has failed to take a message.
  bool is_running() const;

  // Shows the server what the file holds now: it is opened the first time, and changed after that
  // when it holds something else. Returns the text that the server's diagnostics must answer.
  Result<SentText> sync_document(const fs::path& path, const Context& context);

  // What the server published for that text or a later one, as soon as it has. Nothing when the
  // Context ends first, or the server goes.
  std::optional<std::vector<Diagnostic>> await_diagnostics(const fs::path& path, SentText sent,
                                                           const Context& context) const;
  // What the server has published so far. Nothing once it has gone, as nobody keeps that current.
  DiagnosticsByFile all_diagnostics() const;

 private:
  LspClient(std::string name, Duration timeout, const Context& context);

  Result<void> initialize(const fs::path& root, const Context& context);

  std::string name_;
  Duration timeout_;
  std::shared_ptr<LspTransport> transport_;
  // Spans reading a document and sending it, so that the server gets its versions in order.
  FirstComeLock syncing_;
  struct OpenDocument {
    std::string text;
    SentText sent;
  };
  std::map<std::string, OpenDocument> documents_;  // By URI. Guarded by syncing_.
};

}  // namespace zelvane::lsp
