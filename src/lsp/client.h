#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/first_come_lock.h"
#include "config/lsp_settings.h"
#include "lsp/diagnostic.h"
#include "lsp/transport.h"

namespace zelvane::lsp {

// Gives what a file holds now, read as the caller may read it.
using ReadText = std::function<Result<std::string>(const fs::path&)>;

// One language server, which runs for as long as this object lives. Paths are absolute and normal.
// Thread-safe.
class LspClient {
 public:
  // Whether the server asks to be told that a document was saved, and to be sent its text then.
  enum class SaveNotices { None, Plain, WithText };

  // Starts the server and shakes hands. `timeout` bounds that, and each later write.
  static Result<std::unique_ptr<LspClient>> start(const config::ServerConfig& server,
                                                  const fs::path& root, Duration timeout,
                                                  const Context& context);

  LspClient(const LspClient&) = delete;
  LspClient& operator=(const LspClient&) = delete;
  ~LspClient();

  // False once the server has gone, or has failed to take a message.
  bool is_running() const;

  // Shows the server that the file holds `text`: it is opened the first time, and changed after
  // that when it holds something else, or when another file has changed since the server was last
  // shown it, as its diagnostics may follow from that file. Returns the text that the server's
  // diagnostics must answer.
  Result<SentText> sync_document(const fs::path& path, std::string text, const Context& context);
  // Tells the server that these files were written: an open document gets its new text, and the
  // others are announced as changed on disk. Only a change of `sources`, the files of the server's
  // own languages, has open documents shown again, as their diagnostics may follow from it. A
  // server that asks to hear of saves hears of each written source once it is open, as some run
  // their slower checks (a compiler's) only then.
  Result<void> tell_written(std::span<const fs::path> sources, std::span<const fs::path> others,
                            const ReadText& read, const Context& context);
  // Stops showing the server a document, and forgets what it said of it.
  Result<void> close_document(const fs::path& path, const Context& context);
  // The documents that the server has been shown, and the text that it must answer for each.
  std::map<fs::path, SentText> open_documents() const;

  // What the server says of that text or a later one: what it gives when asked, where it offers
  // that, beside what it has published for the text, or else what it publishes. An empty report
  // given while the server's start-up work is under way says nothing, and it is asked again once
  // that work has ended. Nothing when the Context ends first, or the server goes.
  std::optional<std::vector<Diagnostic>> await_diagnostics(const fs::path& path, SentText sent,
                                                           const Context& context) const;
  // What the server has said so far of each document. Nothing once it has gone, as nobody keeps
  // that current.
  DiagnosticsByFile all_diagnostics() const;

  // How many bytes have been sent to the server so far.
  std::uint64_t bytes_sent() const { return transport_->bytes_sent(); }
  // Whether the server has yet to read any of the first `bytes` bytes sent to it.
  bool has_unread(std::uint64_t bytes) const { return transport_->has_unread(bytes); }
  // Stops a server that has not read what it was sent for `waited`, and remembers why.
  void stop_unresponsive(Duration waited);
  // Why the client stopped the server, if it did.
  std::optional<std::string> stop_reason() const;

 private:
  LspClient(std::string name, Duration timeout, const Context& context);

  Result<void> initialize(const fs::path& root, const Context& context);
  Result<SentText> send_text(const std::string& uri, const fs::path& path, std::string text,
                             const Context& context);
  std::optional<std::vector<Diagnostic>> pull_diagnostics(const fs::path& path,
                                                          const Context& context) const;
  Result<void> tell_saved(const std::string& uri, const std::string& text, const Context& context);

  std::string name_;
  Duration timeout_;
  std::shared_ptr<LspTransport> transport_;
  bool offers_pull_ = false;                      // Set before the client is shared.
  SaveNotices save_notices_ = SaveNotices::None;  // Likewise.
  // Spans reading a document and sending it, so that the server gets its versions in order.
  FirstComeLock syncing_;
  struct OpenDocument {
    fs::path path;
    std::string text;
    SentText sent;
    std::uint64_t changes_seen = 0;  // `changes_told_` when this text was last sent.
  };
  std::map<std::string, OpenDocument> documents_;  // By URI. Guarded by syncing_.
  // How many changes of files the server has been told of. Guarded by syncing_.
  std::uint64_t changes_told_ = 0;
  // Sources written while they were not open, whose save is told once they are. Guarded by
  // syncing_.
  std::set<fs::path> unsaved_;
  mutable std::mutex mutex_;
  std::map<fs::path, SentText> shown_;      // Guarded by mutex_. As in documents_.
  std::optional<std::string> stop_reason_;  // Guarded by mutex_.
};

}  // namespace zelvane::lsp
