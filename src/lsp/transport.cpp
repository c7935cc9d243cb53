#include "lsp/transport.h"

#include <sys/ioctl.h>

#include "base/log.h"
#include "base/record.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/url.h"

namespace zelvane::lsp {
namespace {

constexpr std::string_view LENGTH_HEADER = "Content-Length: ";
constexpr std::size_t MAX_MESSAGE_BYTES = 64 << 20;
// How long after its work ends a server that published for a document before is given to publish
// for the text it was sent, before the call takes it that nothing changed.
constexpr std::chrono::seconds UNCHANGED_GRACE(1);

struct PublishDiagnosticsParams {
  std::string uri;
  std::optional<std::int32_t> version;
  std::vector<Diagnostic> diagnostics;

  static constexpr auto fields() {
    return std::tuple{field("uri", &PublishDiagnosticsParams::uri).required(),
                      field("version", &PublishDiagnosticsParams::version),
                      field("diagnostics", &PublishDiagnosticsParams::diagnostics).required()};
  }
};

// Servers differ in which characters they escape, so only decoded paths can be compared.
std::string document_key(std::string_view uri) {
  if (!uri.starts_with(net::FILE_SCHEME)) return std::string(uri);
  return net::percent_decode(trim_prefixes(uri, net::FILE_SCHEME));
}

// Reads a block of headers, and gives the length of the body that follows.
Result<std::size_t> read_headers(PipeReader& output, const Context& context) {
  std::optional<std::size_t> length;
  for (;;) {
    TRY(const auto line, output.read_line(context));
    if (!line) return fail("the server closed its output");
    if (!is_valid_utf8(*line)) return fail("{}", NOT_UTF8);
    if (line->empty()) break;
    if (!line->starts_with(LENGTH_HEADER)) continue;
    length = parse_number<std::size_t>(trim(trim_prefixes(*line, LENGTH_HEADER)));
    if (!length) return fail("invalid Content-Length header");
  }
  if (!length) return fail("Missing Content-Length header");
  if (*length > MAX_MESSAGE_BYTES) {
    return fail("message is longer than {} bytes", MAX_MESSAGE_BYTES);
  }
  return *length;
}

Result<std::string> read_lsp_message(PipeReader& output, const Context& context) {
  TRY(const std::size_t length, read_headers(output, context));
  return output.read_exactly(length, context).wrapped("early eof");
}

}  // namespace

Result<void> LspTransport::start(const Command& command, const Context& context) {
  TRY(ChildProcess child, ChildProcess::spawn(command, context)
                              .wrapped("Failed to spawn LSP server: " + command.program));
  input_ = std::move(child.input());
  input_descriptor_ = input_.descriptor();
  TRY(start_task([this, output = std::move(child.output())]() mutable {
    const Error reason = read_messages(PipeReader(std::move(output)));
    if (!lifetime().cancelled()) log::error("Error reading message: {}", reason);
    end(reason);
    close();
    wake_waiters();
  }));
  return supervise(std::move(child), input_);
}

std::uint64_t LspTransport::publications_of(const fs::path& path) const {
  const std::lock_guard lock(store_mutex_);
  const auto found = store_.find(path.native());
  return found == store_.end() ? 0 : found->second.number;
}

std::optional<std::vector<Diagnostic>> LspTransport::await_publication(
    const fs::path& path, SentText sent, const Context& context) const {
  const auto answers = [&](const Publication& publication) {
    return publication.version ? *publication.version >= sent.version
                               : publication.number > sent.publications_before;
  };
  std::unique_lock lock(store_mutex_);
  std::optional<std::vector<Diagnostic>> answer;
  // When work that began after the text was sent ended, where that stands for "unchanged".
  std::optional<Instant> ended;
  const auto settled = [&] {
    const auto found = store_.find(path.native());
    if (found == store_.end()) return has_ended();
    if (answers(found->second)) {
      answer = found->second.diagnostics;
      return true;
    }
    if (latest_finished_work_ && latest_finished_work_->begun_after > sent.messages_before) {
      ended = latest_finished_work_->ended;
    }
    return ended.has_value() || has_ended();
  };
  if (!context.wait(published_, lock, settled) || has_ended()) return std::nullopt;
  if (answer) return answer;
  // The work may have been something else than this document's analysis, whose publication is
  // then still on its way; only a grace with none for the text says that nothing changed.
  const Duration left = *ended + UNCHANGED_GRACE - context.now();
  const auto published = [&] {
    const auto found = store_.find(path.native());
    if (found != store_.end() && answers(found->second)) answer = found->second.diagnostics;
    return answer.has_value() || has_ended();
  };
  if (left > Duration::zero()) {
    std::ignore = context.with_timeout(left).wait(published_, lock, published);
  }
  if (has_ended() || (!answer && !context.check())) return std::nullopt;
  if (answer) return answer;
  // The document may have been closed meanwhile.
  const auto found = store_.find(path.native());
  if (found == store_.end()) return std::nullopt;
  return found->second.diagnostics;
}

std::vector<Diagnostic> LspTransport::published_for(const fs::path& path, SentText sent) const {
  const std::lock_guard lock(store_mutex_);
  const auto found = store_.find(path.native());
  if (found == store_.end()) return {};
  const auto& version = found->second.version;
  return !version || *version >= sent.version ? found->second.diagnostics
                                              : std::vector<Diagnostic>();
}

void LspTransport::begin_startup() {
  const std::lock_guard lock(store_mutex_);
  in_startup_ = true;
}

LspTransport::StartupMark LspTransport::startup_mark() const {
  const std::lock_guard lock(store_mutex_);
  return {startup_running_ > 0, startup_begun_};
}

bool LspTransport::startup_work_since(StartupMark mark) const {
  const std::lock_guard lock(store_mutex_);
  return mark.under_way || startup_running_ > 0 || startup_begun_ != mark.begun;
}

bool LspTransport::await_startup_done(const Context& context) const {
  std::unique_lock lock(store_mutex_);
  const auto done = [&] { return startup_running_ == 0 || has_ended(); };
  return context.wait(published_, lock, done) && !has_ended();
}

void LspTransport::take_pulled(const fs::path& path, std::vector<Diagnostic> diagnostics) {
  const std::lock_guard lock(store_mutex_);
  in_startup_ = false;
  pulled_[path.native()] = std::move(diagnostics);
}

void LspTransport::forget(const fs::path& path) {
  const std::lock_guard lock(store_mutex_);
  store_.erase(path.native());
  pulled_.erase(path.native());
}

bool LspTransport::has_unread(std::uint64_t bytes) const {
  int unread = 0;
  if (ioctl(input_descriptor_, FIONREAD, &unread) != 0) return false;
  return bytes_sent_ - static_cast<std::uint64_t>(unread) < bytes;
}

void LspTransport::abandon(Error reason) {
  end(std::move(reason));
  close();
  wake_waiters();
}

DiagnosticsByFile LspTransport::all_diagnostics() const {
  const std::lock_guard lock(store_mutex_);
  DiagnosticsByFile all = pulled_;
  for (const auto& [file, publication] : store_) {
    add_missing(all[file], publication.diagnostics);
  }
  return all;
}

void LspTransport::wake_waiters() {
  const std::lock_guard lock(store_mutex_);
  published_.notify_all();
}

Result<void> LspTransport::send(const net::RpcMessage& message, const Context& context) {
  const std::string body = message.text();
  auto place = writing_.join();
  auto sent = place.wait(context);
  const std::string framed = fmt::format("{}{}\r\n\r\n{}", LENGTH_HEADER, body.size(), body);
  // Counted before it is written: the server may read it, and begin the work it asks for, before
  // the write returns here, and that work must count as begun after the message.
  if (sent) ++messages_sent_;
  if (sent) sent = input_.write(framed, context);
  // The server has stalled or gone, and after half a message it would understand no other.
  if (!sent) {
    abandon(sent.error());
    return sent;
  }
  bytes_sent_ += framed.size();
  return sent;
}

void LspTransport::on_notification(const net::RpcMessage& notification) {
  if (!notification.params) return;
  if (notification.method == "textDocument/publishDiagnostics") {
    take_publication(*notification.params);
  } else if (notification.method == "$/progress") {
    take_progress(*notification.params);
  }
}

// A server asks to report work-done progress, or to be told of changes that it names; the client
// takes both, and needs to do nothing more for either.
std::optional<Json> LspTransport::serve(std::string_view method) const {
  if (method == "window/workDoneProgress/create" || method == "client/registerCapability") {
    return Json();
  }
  return std::nullopt;
}

void LspTransport::take_publication(const Json& params) {
  auto published = read_json_text<PublishDiagnosticsParams>(dump_json(params));
  if (!published) return;
  const std::lock_guard lock(store_mutex_);
  Publication& publication = store_[document_key(published->uri)];
  // An analysis of an older text that ended late says nothing of the text that the server has
  // since.
  if (published->version && publication.version && *published->version < *publication.version) {
    return;
  }
  publication = {published->version, publication.number + 1, std::move(published->diagnostics)};
  in_startup_ = false;
  published_.notify_all();
}

void LspTransport::take_progress(const Json& params) {
  const auto token = params.find("token");
  const auto value = params.find("value");
  if (token == params.end() || value == params.end() || !value->is_object()) return;
  const std::string key = token->dump();
  const auto kind = value->find("kind");
  if (kind == value->end() || !kind->is_string()) return;
  const std::lock_guard lock(store_mutex_);
  if (*kind == "begin") {
    // A token begun again replaces its work.
    if (const auto found = progress_.find(key); found != progress_.end() && found->second.startup) {
      --startup_running_;
    }
    progress_[key] = {messages_sent_, in_startup_};
    if (in_startup_) {
      ++startup_running_;
      ++startup_begun_;
    }
  } else if (*kind == "end") {
    const auto found = progress_.find(key);
    if (found == progress_.end()) return;
    const Work work = found->second;
    progress_.erase(found);
    if (work.startup) --startup_running_;
    if (!latest_finished_work_ || work.begun_after >= latest_finished_work_->begun_after) {
      latest_finished_work_ = FinishedWork{work.begun_after, lifetime().now()};
    }
    published_.notify_all();
  }
}

Error LspTransport::read_messages(PipeReader output) {
  for (;;) {
    const auto body = read_lsp_message(output, lifetime());
    if (!body) return body.error();
    if (const auto taken = dispatch(*body); !taken) {
      log::error("Error reading message: {}", taken.error());
    }
  }
}

}  // namespace zelvane::lsp
