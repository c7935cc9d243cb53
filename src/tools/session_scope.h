#pragma once

#include "browser/session_usage.h"
#include "shell/shell_pool.h"
#include "tools/file_state.h"
#include "tools/language_servers.h"

// What one live session's tools keep from one call to the next: its shell, its browser worker with
// what its browser sessions took, its language servers, and the files it has seen. The session owns
// it, hands it to each call beside the access it grants, and ends it when the session ends.
// Thread-safe.
namespace zelvane::tools {

class SessionScope {
 public:
  // `owner` names the session in what its tools report.
  explicit SessionScope(std::string owner = {}) : browser_(std::move(owner)) {}
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;
  ~SessionScope();

  shell::SessionShell& shell() { return shell_; }
  browser::SessionUsage& browser() { return browser_; }
  FileRecord& files() { return files_; }
  SessionLanguageServers& language_servers() { return language_servers_; }

  // Closes the shell, stops the browser worker and the language servers and forgets the files,
  // without waiting for a call that is running: what that call holds ends when it returns.
  void end();

 private:
  shell::SessionShell shell_;
  browser::SessionUsage browser_;
  FileRecord files_;
  SessionLanguageServers language_servers_;
};

}  // namespace zelvane::tools
