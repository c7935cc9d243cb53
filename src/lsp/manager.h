#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lsp/client.h"

namespace zelvane::lsp {

// What the servers said of the text that a file holds now.
struct FileDiagnostics {
  DiagnosticSummary summary;
  // Whether a server that handles the file has yet to publish for that text.
  bool pending = false;
};

// The language servers of one workspace. One that fails to start is not tried again; one that
// stops after it started is started again by the next call that needs it. Thread-safe once started.
class LspManager {
 public:
  // Starts the servers one after another, and leaves out any that fails. Itself it fails only when
  // the Context ends.
  static Result<LspManager> start_servers(const config::LspConfig& config, const fs::path& root,
                                          const Context& context);

  bool has_running_server() const;

  // Starts again each server that has stopped since it started.
  Result<void> restart_stopped_servers(const Context& context);

  // Shows the file to each server that handles its extension, and waits a bounded time for what
  // it publishes for that text, until one has something to report. `path` is absolute and normal.
  Result<FileDiagnostics> open_and_wait_diagnostics(const fs::path& path, const Context& context);
  // Everything that the running servers have published so far.
  DiagnosticSummary all_diagnostics() const;

 private:
  class Server;

  LspManager(fs::path root, Duration timeout) : root_(std::move(root)), timeout_(timeout) {}

  // What one server published for the text it was sent; none when it has not answered in time.
  Result<std::optional<std::vector<Diagnostic>>> ask_for_diagnostics(Server& server,
                                                                     const fs::path& path,
                                                                     const Context& context);

  fs::path root_;
  Duration timeout_;
  std::map<std::string, std::shared_ptr<Server>> servers_;  // By name.
};

}  // namespace zelvane::lsp
