#include "base/build_info.h"
#include "base/log.h"
#include "base/text.h"
#include "config/masking.h"
#include "mcp/http_exchange.h"
#include "mcp/transport.h"
#include "net/url.h"

namespace zelvane::mcp {
namespace {

// Where messages are posted.
struct Endpoint {
  std::string url;
  bool trusted = false;  // It has the origin of the configured URL, so it may see credentials.
};

std::string form_decode(std::string_view text) {
  return net::percent_decode(replace_all(text, "+", " "));
}

std::string form_encode(std::string_view text) {
  return replace_all(net::percent_encode(text, "* "), " ", "+");
}

std::optional<std::string> authorization_in(const net::Url& url) {
  if (!url.query) return std::nullopt;
  for (const std::string_view pair : split(*url.query, '&')) {
    const std::string_view name = pair.substr(0, pair.find('='));
    if (form_decode(name) == "Authorization") {
      return form_decode(pair.substr(std::min(name.size() + 1, pair.size())));
    }
  }
  return std::nullopt;
}

// Some hosts take their key from the query, and leave it out of the endpoint they announce.
void inherit_authorization(net::Url& target, const net::Url& base) {
  const auto value = authorization_in(base);
  if (!value || authorization_in(target)) return;
  const std::string query = target.query.value_or("");
  target.query =
      fmt::format("{}{}Authorization={}", query, query.empty() ? "" : "&", form_encode(*value));
}

Result<Endpoint> resolve_endpoint(std::string_view stream_url, std::string_view announced) {
  TRY(const net::Url base, net::Url::parse(stream_url).prefixed("Failed to parse base SSE URL"));
  TRY(net::Url target, base.resolve(announced).prefixed("Failed to join endpoint URL"));
  const bool trusted = target.same_origin(base);
  const bool absolute = announced.starts_with("http://") || announced.starts_with("https://");
  if (trusted && !absolute) inherit_authorization(target, base);
  return Endpoint{target.str(), trusted};
}

void log_response_head(const net::HttpResponse& response) {
  if (!log::enabled(log::Level::Debug)) return;
  std::vector<std::string> headers;
  for (const auto& [name, value] : response.headers()) {
    headers.push_back(fmt::format("{}: {}", name, config::mask_secret_value(value)));
  }
  log::debug("MCP SSE Status: {}", response.status_text());
  log::debug("MCP SSE Headers: {}", join(headers, ", "));
}

class SseTransport final : public McpTransport {
 public:
  SseTransport(const config::McpServerConfig& server, const Context& context)
      : McpTransport(context), url_(server.mcp_url), headers_(server.headers) {}

  Result<void> start(const Context& context) override {
    constexpr std::string_view FAILURE = "Failed to connect to MCP SSE endpoint";
    log::debug("Connecting to MCP SSE: {}", config::mask_url_for_log(url_));
    TRY(net::HttpResponse response,
        net::send(request_to({.url = url_, .trusted = true}), context).prefixed(FAILURE));
    log_response_head(response);
    TRY(check_status(response, FAILURE, context));
    connected_ = true;
    return start_task(
        [this, events = EventStream(std::move(response))]() mutable { read_events(events); });
  }

  bool is_connected() const override { return connected_; }
  // The endpoint belongs to the stream: a server that restarted knows neither of them.
  bool needs_new_connection() const override { return has_ended(); }

 private:
  Result<void> send(const net::RpcMessage& message, const Context& context) override {
    TRY(const Endpoint endpoint, await_endpoint(context));
    // Posted there, a call could run on the server while its answer has nowhere to go. It was not
    // posted, so the client may connect again and send it there, as for a forgotten session.
    if (has_ended()) return fail(ErrorKind::NotFound, "{}", STREAM_ENDED);
    log::debug("MCP POST Request to: {}", config::mask_url_for_log(endpoint.url));
    net::HttpRequest request = posting(request_to(endpoint), message);
    request.headers.push_back({"Accept-Language", "en-US,en;q=0.9,zh-CN;q=0.8,zh;q=0.7"});
    request.headers.push_back({"Connection", "keep-alive"});

    auto response = deliver(std::move(request), true, context);
    if (!response) {
      // The server has restarted, and the end of the old stream has yet to reach us.
      if (response.error().is(ErrorKind::NotFound)) end(response.error());
      return fail(std::move(response.error()));
    }
    TRY(const std::string body, response->read_all(context));
    // Mostly a bare acknowledgement, but some servers put the response here.
    std::ignore = dispatch(body);
    return {};
  }

  net::HttpRequest request_to(const Endpoint& endpoint) const {
    return {.url = endpoint.url,
            .headers = endpoint.trusted ? request_headers(headers_) : request_headers({}),
            .user_agent = fmt::format("zelvane/{}", APP_VERSION)};
  }

  void read_events(EventStream& events) {
    auto event = events.next(lifetime());
    for (; event; event = events.next(lifetime())) {
      log::debug("MCP SSE Line: [{} bytes]", event->data.size());
      if (trim(event->name) == "endpoint") {
        set_endpoint(resolve_endpoint(url_, trim(event->data)));
      } else {
        std::ignore = dispatch(event->data);
      }
    }
    end(event.error());
    const std::lock_guard lock(endpoint_mutex_);
    if (!endpoint_) endpoint_.emplace(fail(event.error()));
    endpoint_known_.notify_all();
  }

  void set_endpoint(Result<Endpoint> endpoint) {
    const std::lock_guard lock(endpoint_mutex_);
    endpoint_.emplace(std::move(endpoint));
    endpoint_known_.notify_all();
  }

  Result<Endpoint> await_endpoint(const Context& context) {
    std::unique_lock lock(endpoint_mutex_);
    TRY(context.wait(endpoint_known_, lock, [&] { return endpoint_.has_value(); }));
    return *endpoint_;
  }

  const std::string url_;
  const std::map<std::string, std::string> headers_;
  bool connected_ = false;

  std::mutex endpoint_mutex_;
  std::condition_variable_any endpoint_known_;
  // Guarded by endpoint_mutex_. The last one announced, or why there will be none.
  std::optional<Result<Endpoint>> endpoint_;
};

}  // namespace

TransportPtr make_sse_transport(const config::McpServerConfig& server, const Context& context) {
  return std::make_shared<SseTransport>(server, context);
}

}  // namespace zelvane::mcp
