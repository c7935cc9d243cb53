#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "base/first_come_lock.h"
#include "base/process.h"
#include "lsp/diagnostic.h"
#include "net/json_rpc.h"

namespace zelvane::lsp {

// Which text of a document a publication must answer: the version sent, or, from a server that
// numbers none, any publication that came after the text was sent.
struct SentText {
  std::int32_t version = 0;
  std::uint64_t publications_before = 0;  // Of this document, when the text was sent.
};

// A language server's process, spoken to in messages framed by Content-Length, and the last
// diagnostics it published for each document. The process is stopped after `close` or a failed
// write, and when its output ends or can no longer be cut into messages. Thread-safe.
class LspTransport final : public net::RpcConnection {
 public:
  explicit LspTransport(const Context& context) : RpcConnection(context) {}

  // Called once, before anything is sent.
  Result<void> start(const Command& command, const Context& context);

  // How many publications for this document have come so far; see `SentText`.
  std::uint64_t publications_of(const fs::path& path) const;
  // The diagnostics published for `sent` or a later version, as soon as they come. Nothing when
  // the Context ends first, or the server does.
  std::optional<std::vector<Diagnostic>> await_diagnostics(const fs::path& path, SentText sent,
                                                           const Context& context) const;
  DiagnosticsByFile all_diagnostics() const;

 private:
  Result<void> send(const net::RpcMessage& message, const Context& context) override;
  void on_notification(const net::RpcMessage& notification) override;
  // Returns why there is no more to read.
  Error read_messages(PipeReader output);

  FirstComeLock writing_;
  Pipe input_;  // Guarded by writing_.

  // The last that a server published for one document.
  struct Publication {
    std::optional<std::int32_t> version;  // Of the text it answers, where the server says.
    std::uint64_t number = 0;             // How many came for the document, this one included.
    std::vector<Diagnostic> diagnostics;
  };

  void wake_waiters();

  mutable std::mutex store_mutex_;
  mutable std::condition_variable_any published_;
  std::map<std::string, Publication> store_;  // Guarded by store_mutex_.
};

}  // namespace zelvane::lsp
