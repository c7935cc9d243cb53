#pragma once

#include <mutex>
#include <string>

#include "base/first_come_lock.h"
#include "base/process.h"
#include "lsp/diagnostic.h"
#include "net/json_rpc.h"

namespace zelvane::lsp {

// A language server's process, spoken to in messages framed by Content-Length, and the last
// diagnostics it published for each document. The process is stopped after `close` or a failed
// write, and when its output ends or can no longer be cut into messages. Thread-safe.
class LspTransport final : public net::RpcConnection {
 public:
  explicit LspTransport(const Context& context) : RpcConnection(context) {}

  // Called once, before anything is sent.
  Result<void> start(const Command& command, const Context& context);

  std::vector<Diagnostic> diagnostics_of(const fs::path& path) const;
  DiagnosticsByFile all_diagnostics() const;

 private:
  Result<void> send(const net::RpcMessage& message, const Context& context) override;
  void on_notification(const net::RpcMessage& notification) override;
  // Returns why there is no more to read.
  Error read_messages(PipeReader output);

  FirstComeLock writing_;
  Pipe input_;  // Guarded by writing_.

  mutable std::mutex store_mutex_;
  DiagnosticsByFile store_;  // Guarded by store_mutex_.
};

}  // namespace zelvane::lsp
