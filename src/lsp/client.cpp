/*
 * Drives one language server over an LspTransport. start launches the server and runs initialize,
 * which fixes offers_pull_ and save_notices_ before the client is handed out. From then on
 * sync_document, tell_written and close_document each take a place in syncing_, so documents_,
 * changes_told_ and unsaved_ change in the same order as the messages go out. shown_ repeats part
 * of documents_ under mutex_, so open_documents need not wait behind a slow write. The SentText
 * that a send returns is what await_diagnostics later matches answers against, by asking the
 * server or by waiting for what it publishes.
 */
#include "lsp/client.h"

#include <unistd.h>

#include "base/log.h"
#include "base/record.h"
#include "lsp/transport.h"
#include "net/url.h"

namespace zelvane::lsp {
namespace {

// What a server gives when it is asked for a document's diagnostics.
struct DiagnosticReport {
  std::string kind;  // "full", or "unchanged" since an earlier report.
  std::vector<Diagnostic> items;

  // items may be absent, as an "unchanged" report carries none.
  static constexpr auto fields() {
    return std::tuple{field("kind", &DiagnosticReport::kind).required(),
                      field("items", &DiagnosticReport::items)};
  }
};

// `textDocumentSync.save` of a server's capabilities: true, or an object that may ask for the text.
LspClient::SaveNotices save_notices_of(const Json& capabilities) {
  using SaveNotices = LspClient::SaveNotices;
  // The protocol also allows a bare number here, which counts as no wish to hear of saves. Within
  // an object, {"save": {"includeText": true}} gives WithText, {"save": {}} gives Plain, and
  // {"save": false} gives None.
  const auto sync = capabilities.find("textDocumentSync");
  if (sync == capabilities.end() || !sync->is_object()) return SaveNotices::None;
  const auto save = sync->find("save");
  if (save == sync->end()) return SaveNotices::None;
  if (save->is_boolean()) return *save == true ? SaveNotices::Plain : SaveNotices::None;
  if (!save->is_object()) return SaveNotices::None;
  const auto text = save->find("includeText");
  return text != save->end() && *text == true ? SaveNotices::WithText : SaveNotices::Plain;
}

// A file changed on disk, as the protocol numbers the kinds of change.
constexpr int FILE_CHANGED = 2;

}  // namespace

LspClient::LspClient(std::string name, Duration timeout, const Context& context)
    : name_(std::move(name)),
      timeout_(timeout),
      transport_(std::make_shared<LspTransport>(context)) {}

// The transport is held by a shared pointer, so letting go of it here need not end it; it is
// closed outright.
LspClient::~LspClient() { transport_->close(); }

Result<std::unique_ptr<LspClient>> LspClient::start(const config::ServerConfig& server,
                                                    const fs::path& root, Duration timeout,
                                                    const Context& context) {
  // The constructor is private, out of reach of std::make_unique. Each early return below destroys
  // the client, whose destructor closes the transport.
  std::unique_ptr<LspClient> client(new LspClient(server.name, timeout, context));
  TRY(client->transport_->start({.program = server.command, .args = server.args}, context));
  if (const auto ready = client->initialize(root, context.with_timeout(timeout)); !ready) {
    const Error& error = ready.error();
    return fail(error.is(ErrorKind::TimedOut) ? error.wrapped("Request timeout") : error);
  }
  log::info("LSP server '{}' initialized", server.name);
  return client;
}

bool LspClient::is_running() const { return !transport_->has_ended(); }

Result<SentText> LspClient::sync_document(const fs::path& path, std::string text,
                                          const Context& context) {
  // Held until the return, so that no other call can change the document between the comparison
  // and the send.
  auto place = syncing_.join();
  TRY(place.wait(context));
  const std::string uri = net::file_uri(path);
  const auto open = documents_.find(uri);
  // A server need not answer a change that changes nothing, and the answer it gave still holds.
  if (open != documents_.end() && open->second.text == text &&
      open->second.changes_seen == changes_told_) {
    return open->second.sent;
  }
  return send_text(uri, path, std::move(text), context);
}

Result<void> LspClient::tell_written(std::span<const fs::path> sources,
                                     std::span<const fs::path> others, const ReadText& read,
                                     const Context& context) {
  auto place = syncing_.join();
  TRY(place.wait(context));
  Json changes = Json::array();
  bool sources_changed = false;
  for (const fs::path& path : sources) {
    const std::string uri = net::file_uri(path);
    const auto open = documents_.find(uri);
    if (open == documents_.end()) {
      changes.push_back({{"uri", uri}, {"type", FILE_CHANGED}});
      sources_changed = true;
      // send_text takes the path out again when the document is opened, and tells of the save
      // then.
      if (save_notices_ != SaveNotices::None) unsaved_.insert(path);
      continue;
    }
    // One that can no longer be read is left to the next call that asks for it.
    auto text = read(path);
    if (!text) continue;
    // send_text assigns to the same map element, so `open` stays valid and the next line sees the
    // new text. The save is told even where the text is the one already sent.
    if (*text != open->second.text) TRY(send_text(uri, path, std::move(*text), context));
    TRY(tell_saved(uri, open->second.text, context));
  }
  for (const fs::path& path : others) {
    changes.push_back({{"uri", net::file_uri(path)}, {"type", FILE_CHANGED}});
  }
  // Open sources add nothing to `changes`, so a call that names only those ends here.
  if (changes.empty()) return {};
  TRY(transport_->notify("workspace/didChangeWatchedFiles", Json{{"changes", std::move(changes)}},
                         context.with_timeout(timeout_)));
  // Raised once for the whole call, and only after the notice went out. It makes sync_document
  // send each open document again, even if its text is the same.
  if (sources_changed) ++changes_told_;
  return {};
}

// Called in a place of syncing_.
Result<SentText> LspClient::send_text(const std::string& uri, const fs::path& path,
                                      std::string text, const Context& context) {
  const auto open = documents_.find(uri);
  const bool opening = open == documents_.end();
  // The transport's two marks are read before the notice goes out; read afterwards, they could
  // already take in a quick server's answer. Versions run 1, 2, 3 while a document stays open, and
  // start at 1 again after close_document.
  const SentText sent{opening ? 1 : open->second.sent.version + 1,
                      transport_->publications_of(path), transport_->messages_sent()};
  Json params;
  Json& document = params["textDocument"];
  document = {{"uri", uri}, {"version", sent.version}};
  if (opening) {
    document["languageId"] = name_;
    document["text"] = text;
  } else {
    // A change without a range replaces the whole text.
    params["contentChanges"][0]["text"] = text;
  }
  // A failure returns before anything is recorded, so documents_ keeps the text that was sent
  // before and the next sync_document tries again.
  TRY(transport_->notify(opening ? "textDocument/didOpen" : "textDocument/didChange",
                         std::move(params), context.with_timeout(timeout_)));
  // `open` still holds the old text here. Sending the same text again must not count as a change,
  // or two open documents would make each other stale for ever. With the count at 3, a new text
  // makes it 4 and this document records 4, while one that recorded 3 is due to be sent again.
  if (!opening && open->second.text != text) ++changes_told_;
  const OpenDocument& shown = documents_[uri] = {path, std::move(text), sent, changes_told_};
  {
    const std::lock_guard lock(mutex_);
    shown_[path] = sent;
  }
  // Erasing the path means that its save is told once. `text` has been moved from by now, so the
  // stored copy is used.
  if (opening && unsaved_.erase(path) > 0) TRY(tell_saved(uri, shown.text, context));
  return sent;
}

// Called in a place of syncing_, for an open document that holds `text`.
Result<void> LspClient::tell_saved(const std::string& uri, const std::string& text,
                                   const Context& context) {
  if (save_notices_ == SaveNotices::None) return {};
  Json params = {{"textDocument", {{"uri", uri}}}};
  if (save_notices_ == SaveNotices::WithText) params["text"] = text;
  return transport_->notify("textDocument/didSave", std::move(params),
                            context.with_timeout(timeout_));
}

Result<void> LspClient::close_document(const fs::path& path, const Context& context) {
  auto place = syncing_.join();
  TRY(place.wait(context));
  const std::string uri = net::file_uri(path);
  // A document that is not open needs no notice. One that is gets forgotten before the notice is
  // sent, so the next sync_document opens it afresh even if that notice fails.
  if (documents_.erase(uri) == 0) return {};
  {
    const std::lock_guard lock(mutex_);
    shown_.erase(path);
  }
  transport_->forget(path);
  return transport_->notify("textDocument/didClose", Json{{"textDocument", {{"uri", uri}}}},
                            context.with_timeout(timeout_));
}

std::map<fs::path, SentText> LspClient::open_documents() const {
  const std::lock_guard lock(mutex_);
  return shown_;
}

std::optional<std::vector<Diagnostic>> LspClient::await_diagnostics(const fs::path& path,
                                                                    SentText sent,
                                                                    const Context& context) const {
  if (offers_pull_) {
    for (;;) {
      // Taken before the request, so that start-up work which runs while the request is under way
      // is noticed. Only an empty report is doubted; one that names problems is accepted at once.
      const auto startup = transport_->startup_mark();
      auto pulled = pull_diagnostics(path, context);
      if (!pulled) break;
      // A server still loading its project finds nothing wrong with anything yet.
      if (pulled->empty() && transport_->startup_work_since(startup)) {
        if (!transport_->await_startup_done(context)) return std::nullopt;
        continue;
      }
      transport_->take_pulled(path, *pulled);
      // A server may publish what its slower checks find, such as a compiler's on a save.
      add_missing(*pulled, transport_->published_for(path, sent));
      return pulled;
    }
  }
  return transport_->await_publication(path, sent, context);
}

// Nothing when the server gives no full report, and its publications must answer instead.
std::optional<std::vector<Diagnostic>> LspClient::pull_diagnostics(const fs::path& path,
                                                                   const Context& context) const {
  const Json params = {{"textDocument", {{"uri", net::file_uri(path)}}}};
  const auto response = transport_->request("textDocument/diagnostic", params, context);
  // A failed request, an error response and a missing result are treated alike: await_diagnostics
  // turns to publications.
  if (!response || response->error || !response->result) return std::nullopt;
  auto report = read_json_text<DiagnosticReport>(dump_json(*response->result));
  if (!report || report->kind != "full") return std::nullopt;
  return std::move(report->items);
}

DiagnosticsByFile LspClient::all_diagnostics() const {
  return is_running() ? transport_->all_diagnostics() : DiagnosticsByFile();
}

void LspClient::stop_unresponsive(Duration waited) {
  const std::string reason =
      fmt::format("it had not read what it was sent for {} s",
                  std::chrono::duration_cast<std::chrono::seconds>(waited).count());
  {
    // The reason is stored before the transport is abandoned, so whoever finds the server stopped
    // by this call can already read why.
    const std::lock_guard lock(mutex_);
    stop_reason_ = reason;
  }
  log::warn("Stopping LSP server {}: {}", name_, reason);
  transport_->abandon(Error(reason, ErrorKind::TimedOut));
}

std::optional<std::string> LspClient::stop_reason() const {
  const std::lock_guard lock(mutex_);
  return stop_reason_;
}

Result<void> LspClient::initialize(const fs::path& root, const Context& context) {
  Json params = {{"processId", getpid()}, {"rootUri", net::file_uri(root)}};
  Json& capabilities = params["capabilities"];
  capabilities["textDocument"]["publishDiagnostics"]["relatedInformation"] = true;
  capabilities["textDocument"]["publishDiagnostics"]["versionSupport"] = true;
  // Without dynamic registration, a server has to state its support in the answer to this request,
  // which is where offers_pull_ is read from.
  capabilities["textDocument"]["diagnostic"]["dynamicRegistration"] = false;
  capabilities["window"]["workDoneProgress"] = true;
  TRY(const net::RpcMessage response, transport_->request("initialize", params, context));
  // The request itself succeeded here, but the server answered it with a refusal, which fails the
  // handshake too.
  if (const auto& error = response.error) {
    return fail("Initialize failed: Some(ResponseError {{ code: {}, message: {:?} }})", error->code,
                error->message);
  }
  if (response.result && response.result->is_object()) {
    const auto found = response.result->find("capabilities");
    if (found != response.result->end() && found->is_object()) {
      const auto provider = found->find("diagnosticProvider");
      // An options object counts as an offer, even an empty one; a missing key, null or false does
      // not.
      offers_pull_ = provider != found->end() && !provider->is_null() && *provider != false;
      save_notices_ = save_notices_of(*found);
    }
  }
  // Comes before the notice, as a server may begin loading its project as soon as it reads that.
  transport_->begin_startup();
  return transport_->notify("initialized", Json::object(), context);
}

}  // namespace zelvane::lsp
