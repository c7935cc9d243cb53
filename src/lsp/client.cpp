#include "lsp/client.h"

#include <unistd.h>

#include "base/log.h"
#include "lsp/transport.h"
#include "net/url.h"

namespace zelvane::lsp {

LspClient::LspClient(std::string name, Duration timeout, const Context& context)
    : name_(std::move(name)),
      timeout_(timeout),
      transport_(std::make_shared<LspTransport>(context)) {}

LspClient::~LspClient() { transport_->close(); }

Result<std::unique_ptr<LspClient>> LspClient::start(const config::ServerConfig& server,
                                                    const fs::path& root, Duration timeout,
                                                    const Context& context) {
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

Result<SentText> LspClient::sync_document(const fs::path& path, const Context& context) {
  auto place = syncing_.join();
  TRY(place.wait(context));
  TRY(std::string text, read_text_file(path));
  const std::string uri = net::file_uri(path);
  const auto open = documents_.find(uri);
  // A server need not answer a change that changes nothing, and the answer it gave still holds.
  if (open != documents_.end() && open->second.text == text) return open->second.sent;

  const SentText sent{open == documents_.end() ? 1 : open->second.sent.version + 1,
                      transport_->publications_of(path)};
  Json params;
  Json& document = params["textDocument"];
  document = {{"uri", uri}, {"version", sent.version}};
  if (sent.version == 1) {
    document["languageId"] = name_;
    document["text"] = text;
  } else {
    params["contentChanges"][0]["text"] = text;
  }
  TRY(transport_->notify(sent.version == 1 ? "textDocument/didOpen" : "textDocument/didChange",
                         std::move(params), context.with_timeout(timeout_)));
  documents_[uri] = {std::move(text), sent};
  return sent;
}

std::optional<std::vector<Diagnostic>> LspClient::await_diagnostics(const fs::path& path,
                                                                    SentText sent,
                                                                    const Context& context) const {
  return transport_->await_diagnostics(path, sent, context);
}

DiagnosticsByFile LspClient::all_diagnostics() const {
  return is_running() ? transport_->all_diagnostics() : DiagnosticsByFile();
}

Result<void> LspClient::initialize(const fs::path& root, const Context& context) {
  Json params = {{"processId", getpid()}, {"rootUri", net::file_uri(root)}};
  params["capabilities"]["textDocument"]["publishDiagnostics"]["relatedInformation"] = true;
  TRY(const net::RpcMessage response, transport_->request("initialize", params, context));
  if (const auto& error = response.error) {
    return fail("Initialize failed: Some(ResponseError {{ code: {}, message: {:?} }})", error->code,
                error->message);
  }
  return transport_->notify("initialized", Json::object(), context);
}

}  // namespace zelvane::lsp
