#pragma once

#include <atomic>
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
  std::uint64_t messages_before = 0;      // How many messages had been sent before it.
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
  // How many messages have been sent so far.
  std::uint64_t messages_sent() const { return messages_sent_; }
  // The diagnostics published for `sent` or a later version, as soon as they come. A server that
  // publishes only when a document's diagnostics change answers by ending work-done progress that
  // it began after the text was sent, where it has published for the document before: what it
  // published then still holds, once a short grace has passed with no publication for `sent`.
  // Nothing when the Context ends first, or the server does.
  std::optional<std::vector<Diagnostic>> await_publication(const fs::path& path, SentText sent,
                                                           const Context& context) const;
  // What the server last published for `sent` or a later text, or without a version, or nothing.
  std::vector<Diagnostic> published_for(const fs::path& path, SentText sent) const;

  // The work-done progress that the server begins after `initialized`, and until it first gives
  // diagnostics that count, is its start-up work (loading the project). From here on, until
  // `take_pulled` or a publication, what it begins counts as such.
  void begin_startup();
  // Marks how far start-up work has gone: each begin moves the mark.
  struct StartupMark {
    bool under_way = false;
    std::uint64_t begun = 0;
  };
  StartupMark startup_mark() const;
  // Whether start-up work was under way at `mark`, or has been at any time since.
  bool startup_work_since(StartupMark mark) const;
  // Waits until no start-up work is under way; false when the Context or the server ends first.
  bool await_startup_done(const Context& context) const;

  // Keeps what the server gave when it was asked, apart from what it publishes; it counts as
  // its first answer.
  void take_pulled(const fs::path& path, std::vector<Diagnostic> diagnostics);
  // Forgets what the server said of a document that it is no longer shown.
  void forget(const fs::path& path);
  // What it has published and given for each document, both.
  DiagnosticsByFile all_diagnostics() const;

  // Whether the server has yet to read any of the first `bytes` bytes that were sent to it.
  bool has_unread(std::uint64_t bytes) const;
  std::uint64_t bytes_sent() const { return bytes_sent_; }
  // Stops the process; what it published is no longer current.
  void abandon(Error reason);

 private:
  Result<void> send(const net::RpcMessage& message, const Context& context) override;
  void on_notification(const net::RpcMessage& notification) override;
  std::optional<Json> serve(std::string_view method) const override;
  void take_publication(const Json& params);
  void take_progress(const Json& params);
  // Returns why there is no more to read.
  Error read_messages(PipeReader output);

  FirstComeLock writing_;
  Pipe input_;                 // Guarded by writing_.
  int input_descriptor_ = -1;  // Of input_, which stays open as long as this object.
  std::atomic<std::uint64_t> messages_sent_ = 0;
  std::atomic<std::uint64_t> bytes_sent_ = 0;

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
  // What the server gave when asked, by document. Guarded by store_mutex_.
  std::map<std::string, std::vector<Diagnostic>> pulled_;

  struct Work {
    std::uint64_t begun_after = 0;  // `messages_sent_` when the server began it.
    bool startup = false;
  };
  struct FinishedWork {
    std::uint64_t begun_after = 0;
    Instant ended;
  };
  std::map<std::string, Work> progress_;  // By token. Guarded by store_mutex_.
  // The one begun last among the work that has ended. Guarded by store_mutex_.
  std::optional<FinishedWork> latest_finished_work_;
  // Whether what begins now is start-up work. Guarded by store_mutex_.
  bool in_startup_ = false;
  std::size_t startup_running_ = 0;  // Guarded by store_mutex_.
  std::uint64_t startup_begun_ = 0;  // How many have begun. Guarded by store_mutex_.
};

}  // namespace zelvane::lsp
