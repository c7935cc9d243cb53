#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lsp/client.h"

namespace zelvane::lsp {

// What the servers said of the text that a file holds now.
struct FileDiagnostics {
  DiagnosticSummary summary;
  // Whether a server that handles the file has yet to publish for that text.
  bool pending = false;
  // A line for each server that this call stopped, saying why.
  std::vector<std::string> notes;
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

  // Starts again each server that has stopped since it started, and shows it the documents that
  // its last run had open. Returns a line for each server started again, saying why.
  Result<std::vector<std::string>> restart_stopped_servers(const ReadText& read,
                                                           const Context& context);

  // Tells every running server that these files were written. Only those of its own languages
  // have it look at its open documents again.
  Result<void> tell_written(std::span<const fs::path> paths, const ReadText& read,
                            const Context& context);

  // Shows what the file holds now to each server that handles its extension, and waits a bounded
  // time for what it says of that text, until one has something to report. `path` is absolute and
  // normal. A server that has not even read what it was sent by the end of the wait is stopped.
  Result<FileDiagnostics> open_and_wait_diagnostics(const fs::path& path, const ReadText& read,
                                                    const Context& context);
  // Everything that the running servers have said, with each open document first shown what it
  // holds now, as `open_and_wait_diagnostics` does, and answered for that text, all within one
  // bounded wait. A document that can no longer be read is closed, and what was said of it goes.
  // `pending` where a document has not been answered in time.
  Result<FileDiagnostics> all_diagnostics(const ReadText& read, const Context& context);

 private:
  class Server;

  LspManager(fs::path root, Duration timeout) : root_(std::move(root)), timeout_(timeout) {}

  // What one server said of the text it was sent; none when it has not answered in time.
  Result<std::optional<std::vector<Diagnostic>>> ask_for_diagnostics(Server& server,
                                                                     const fs::path& path,
                                                                     const std::string& text,
                                                                     const ReadText& read,
                                                                     const Context& context);

  fs::path root_;
  Duration timeout_;
  std::map<std::string, std::shared_ptr<Server>> servers_;  // By name.
};

}  // namespace zelvane::lsp
