#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "config/lsp_settings.h"
#include "lsp/manager.h"
#include "tools/file_state.h"
#include "tools/workspace.h"

namespace zelvane::tools {

// The language servers of one live session, which its diagnostics calls share. They are started
// by the first call that needs them and go on running while the session's tools are rebuilt, as a
// server that starts again loads the whole project again: only other language-server settings, or
// an approval mode that lets no workspace server run, end them, and the session's end. Thread-safe.
class SessionLanguageServers {
 public:
  // Servers started from one set of settings, and how many of the session's writes they have been
  // told of, from the first.
  class Running {
   public:
    Running(lsp::LspManager manager, config::LspConfig settings)
        : manager(std::move(manager)), settings(std::move(settings)) {}

    // What was written since the last call, which it takes upon itself to tell.
    std::vector<fs::path> written(const FileRecord& record);

    lsp::LspManager manager;
    const config::LspConfig settings;

   private:
    std::mutex mutex_;
    std::uint64_t writes_told_ = 0;  // Guarded by mutex_.
  };

  // Tells the servers that run, if any, of the files that the session's tools wrote since they last
  // heard, as soon as a tool has written them: a server may check a file only when it hears that
  // it was saved (a compiler's check), and that check should not wait for the next diagnostics
  // call. What goes wrong is logged, as it takes nothing from the write.
  void tell_written(const WorkspaceFiles& files, const FileRecord& record, const Context& context);
  // Those started from these settings; none when there are none, or they came from others.
  std::shared_ptr<Running> find(const config::LspConfig& settings) const;
  // Keeps these in place of any others, which stop once the calls that use them have returned.
  void keep(std::shared_ptr<Running> running);
  // Lets the servers go: they stop once the calls that use them have returned.
  void end();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Running> running_;  // Guarded by mutex_.
};

// The text of a file that a language server is shown, read beneath the workspace as every file
// tool reads, so that a link swapped in after the path was checked leads nowhere outside it.
Result<std::string> read_for_language_server(const WorkspaceFiles& files, const fs::path& path);

}  // namespace zelvane::tools
