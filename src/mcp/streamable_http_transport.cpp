#include <algorithm>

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

bool is_event_stream(const net::HttpResponse& response) {
  return to_ascii_lower(response.header("content-type").value_or(""))
      .starts_with("text/event-stream");
}

class StreamableHttpTransport final : public McpTransport {
 public:
  StreamableHttpTransport(const config::McpServerConfig& server, const Context& context)
      : McpTransport(context),
        template_{.url = server.mcp_url,
                  .headers = request_headers(server.headers),
                  .user_agent = "zelvane/0.1.0"} {}

  ~StreamableHttpTransport() override {
    if (!session_id_) return;
    template_.method = "DELETE";
    const Context brief = lifetime().detached().with_timeout(FAREWELL_LIMIT);
    std::ignore = run_in_background(
        [request = std::move(template_), brief] { std::ignore = net::send(request, brief); });
  }

  // There is nothing to open: the first request makes the connection.
  Result<void> start(const Context&) override { return {}; }
  bool is_connected() const override { return connected_; }

 private:
  Result<void> send(const net::RpcMessage& message, const Context& context) override {
    if (!connected_) return open_session(message, context);
    if (session_id_) {
      log::debug("MCP Streamable POST Request with Session ID: {}",
                 config::mask_secret_value(*session_id_));
    }
    TRY(net::HttpResponse response, deliver(posting(template_, message), context));
    if (!is_event_stream(response)) return read_body(response, context);

    EventStream events(std::move(response));
    TRY(read_until_answered(events, message, context));
    events.expect_end();
    return {};
  }

  Result<void> open_session(const net::RpcMessage& initialize, const Context& context) {
    constexpr std::string_view FAILURE = "Failed to connect to MCP Streamable endpoint";
    TRY(net::HttpResponse response,
        net::send(posting(template_, initialize), context).prefixed(FAILURE));
    TRY(check_status(response, FAILURE, context));
    connected_ = true;
    adopt_session_id(response);

    // A later request that its own POST leaves unanswered can only be answered on this stream.
    if (!is_event_stream(response)) {
      end(Error(std::string(STREAM_ENDED)));
      return read_body(response, context);
    }
    return start_task([this, events = EventStream(std::move(response))]() mutable {
      auto event = events.next(lifetime());
      for (; event; event = events.next(lifetime())) std::ignore = dispatch(event->data);
      end(event.error());
    });
  }

  void adopt_session_id(const net::HttpResponse& response) {
    const auto id = response.printable_header(SESSION_HEADER);
    if (!id) return;
    session_id_ = *id;
    template_.headers.push_back({SESSION_HEADER, *session_id_});
    log::debug("MCP Session ID: {}", config::mask_secret_value(*id));
  }

  Result<void> read_body(net::HttpResponse& response, const Context& context) {
    TRY(const std::string body, response.read_all(context));
    std::ignore = dispatch(body);
    return {};
  }

  Result<void> read_until_answered(EventStream& events, const net::RpcMessage& message,
                                   const Context& context) {
    while (awaits_response(message)) {
      TRY(const net::SseEvent event, events.next(context));
      std::ignore = dispatch(event.data);
    }
    return {};
  }

  // Only the first request changes these, before any other thread has a reason to send.
  net::HttpRequest template_;
  std::optional<std::string> session_id_;
  bool connected_ = false;
};

}  // namespace

TransportPtr make_streamable_http_transport(const config::McpServerConfig& server,
                                            const Context& context) {
  return std::make_shared<StreamableHttpTransport>(server, context);
}

}  // namespace zelvane::mcp
