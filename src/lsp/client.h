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

namespace zelvane::lsp {

class LspTransport;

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

  // Shows the server what the file holds now: it is opened the first time, and changed after that.
  Result<void> sync_document(const fs::path& path, const Context& context);

  // What the server has published so far. Nothing once it has gone, as nobody keeps that current.
  std::vector<Diagnostic> get_diagnostics(const fs::path& path) const;
  DiagnosticsByFile all_diagnostics() const;

 private:
  LspClient(std::string name, Duration timeout, const Context& context);

  Result<void> initialize(const fs::path& root, const Context& context);

  std::string name_;
  Duration timeout_;
  std::shared_ptr<LspTransport> transport_;
  // Spans reading a document and sending it, so that the server gets its versions in order.
  FirstComeLock syncing_;
  std::map<std::string, std::int32_t>
      versions_;  // Of the open documents, by URI. Guarded by syncing_.
};

}  // namespace zelvane::lsp
