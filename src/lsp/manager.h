#pragma once

#include <map>
#include <memory>
#include <string>

#include "lsp/client.h"

namespace zelvane::lsp {

// The language servers of one workspace. One that fails or dies is not started again.
// Thread-safe once started.
class LspManager {
 public:
  // Starts the servers one after another, and leaves out any that fails. Itself it fails only when
  // the Context ends.
  static Result<LspManager> start_servers(const config::LspConfig& config, const fs::path& root,
                                          const Context& context);

  bool has_running_server() const;

  // Shows the file to each server that handles its extension and gives that server a moment, until
  // one has something to report. `path` is absolute and normal.
  Result<DiagnosticSummary> open_and_wait_diagnostics(const fs::path& path, const Context& context);
  // Everything that the running servers have published so far.
  DiagnosticSummary all_diagnostics() const;

 private:
  struct Server {
    std::vector<std::string> file_extensions;
    std::unique_ptr<LspClient> client;
  };

  std::map<std::string, Server> servers_;  // By name.
};

}  // namespace zelvane::lsp
