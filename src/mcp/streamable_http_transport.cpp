#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "base/thread_pool.h"
#include "config/masking.h"
#include "mcp/http_exchange.h"
#include "mcp/transport.h"

namespace zelvane::mcp {
namespace {

constexpr char SESSION_HEADER[] = "mcp-session-id";
constexpr std::chrono::seconds FAREWELL_LIMIT(2);

class StreamableHttpTransport final : public McpTransport {
 public:
  StreamableHttpTransport(const config::McpServerConfig& server, const Context& context)
      : McpTransport(context),
        template_{.url = server.mcp_url,
                  .headers = request_headers(server.headers),
                  .user_agent = "zelvane/0.1.0"} {}

  ~StreamableHttpTransport() override {
    const std::lock_guard lock(session_mutex_);
    if (!session_id_) return;
    template_.method = "DELETE";
    const Context brief = lifetime().detached().with_timeout(FAREWELL_LIMIT);
    std::ignore = run_in_background(
        [request = std::move(template_), brief] { std::ignore = net::send(request, brief); });
  }

  // There is nothing to open: the first request makes the connection.
  Result<void> start(const Context&) override { return {}; }
  bool is_connected() const override { return connected_; }
  // No stream of the server's own is opened, and a reply's stream carries only what concerns its
  // request, so a request of the server about anything else would never arrive.
  bool hears_server() const override { return false; }

 private:
  Result<void> send(const net::RpcMessage& message, const Context& context) override {
    if (message.method == "initialize") return open_session(message, context);
    const auto [request, session_id] = session_request(message);
    if (session_id) {
      log::debug("MCP Streamable POST Request with Session ID: {}",
                 config::mask_secret_value(*session_id));
    }
    auto response = deliver(request, session_id.has_value(), context);
    if (!response) {
      if (response.error().is(ErrorKind::NotFound)) forget_session(*session_id);
      return fail(std::move(response.error()));
    }
    if (!is_event_stream(*response)) return read_body(*response, message, context);

    EventStream events(std::move(*response));
    TRY(read_until_answered(events, message, context));
    events.expect_end();
    return {};
  }

  // A redeployed server forgets its sessions, and the client then starts a new one, without the
  // old id.
  Result<void> open_session(const net::RpcMessage& initialize, const Context& context) {
    constexpr std::string_view FAILURE = "Failed to connect to MCP Streamable endpoint";
    net::HttpRequest request = session_request(initialize).first;
    std::erase_if(request.headers, is_session_header);
    TRY(net::HttpResponse response, net::send(std::move(request), context).prefixed(FAILURE));
    TRY(check_status(response, FAILURE, context));
    connected_ = true;
    adopt_session_id(response);

    // A later request that its own POST leaves unanswered can only be answered on this stream.
    if (!is_event_stream(response)) {
      end(Error(std::string(STREAM_ENDED)));
      return read_body(response, initialize, context);
    }
    // Read here, the reply reaches its request even when the stream of an earlier session has
    // already ended the connection's wait for answers.
    EventStream events(std::move(response));
    TRY(read_until_answered(events, initialize, context));
    return start_task([this, events = std::move(events)]() mutable {
      auto event = events.next(lifetime());
      for (; event; event = events.next(lifetime())) std::ignore = dispatch(event->data);
      end(event.error());
    });
  }

  // The POST of `message` in the current session, and that session's id.
  std::pair<net::HttpRequest, std::optional<std::string>> session_request(
      const net::RpcMessage& message) const {
    const std::lock_guard lock(session_mutex_);
    return {posting(template_, message), session_id_};
  }

  void adopt_session_id(const net::HttpResponse& response) {
    const auto id = response.printable_header(SESSION_HEADER);
    const std::lock_guard lock(session_mutex_);
    std::erase_if(template_.headers, is_session_header);
    session_id_.reset();
    if (!id) return;
    session_id_ = *id;
    template_.headers.push_back({SESSION_HEADER, *session_id_});
    log::debug("MCP Session ID: {}", config::mask_secret_value(*id));
  }

  // Another request may have started a new session meanwhile.
  void forget_session(const std::string& id) {
    const std::lock_guard lock(session_mutex_);
    if (session_id_ != id) return;
    log::info("MCP server no longer knows session {}", config::mask_secret_value(id));
    std::erase_if(template_.headers, is_session_header);
    session_id_.reset();
  }

  Result<void> read_body(net::HttpResponse& response, const net::RpcMessage& message,
                         const Context& context) {
    TRY(const std::string body, response.read_all(context));
    if (dispatch(body) || !awaits_response(message)) return {};
    return fail("MCP request failed: the reply is no JSON-RPC message: {}",
                describe_reply(response, body));
  }

  Result<void> read_until_answered(EventStream& events, const net::RpcMessage& message,
                                   const Context& context) {
    while (awaits_response(message)) {
      TRY(const net::SseEvent event, events.next(context));
      std::ignore = dispatch(event.data);
    }
    return {};
  }

  static bool is_session_header(const net::Header& header) {
    return equals_ignore_ascii_case(header.name, SESSION_HEADER);
  }

  mutable std::mutex session_mutex_;
  net::HttpRequest template_;              // Guarded by session_mutex_.
  std::optional<std::string> session_id_;  // Guarded by session_mutex_.
  std::atomic<bool> connected_ = false;
};

}  // namespace

TransportPtr make_streamable_http_transport(const config::McpServerConfig& server,
                                            const Context& context) {
  return std::make_shared<StreamableHttpTransport>(server, context);
}

}  // namespace zelvane::mcp
