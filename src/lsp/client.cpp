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

Result<void> LspClient::sync_document(const fs::path& path, const Context& context) {
  auto place = syncing_.join();
  TRY(place.wait(context));
  TRY(std::string text, read_text_file(path));
  const std::string uri = net::file_uri(path);
  const std::int32_t version = ++versions_[uri];
  const bool opening = version == 1;

  Json params;
  Json& document = params["textDocument"];
  document = {{"uri", uri}, {"version", version}};
  if (opening) {
    document["languageId"] = name_;
    document["text"] = std::move(text);
  } else {
    params["contentChanges"][0]["text"] = std::move(text);
  }
  return transport_->notify(opening ? "textDocument/didOpen" : "textDocument/didChange",
                            std::move(params), context.with_timeout(timeout_));
}

std::vector<Diagnostic> LspClient::get_diagnostics(const fs::path& path) const {
  return is_running() ? transport_->diagnostics_of(path) : std::vector<Diagnostic>();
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
