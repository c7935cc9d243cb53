#include "mcp/http_exchange.h"

#include "base/utf8.h"

namespace zelvane::mcp {
namespace {

constexpr std::size_t MAX_EVENT_BYTES = 64 << 20;
constexpr std::string_view READ_FAILURE = "Failed to read from MCP SSE";

}  // namespace

net::Headers request_headers(const std::map<std::string, std::string>& configured) {
  net::Headers headers;
  for (const auto& [name, value] : configured) headers.push_back({name, value});
  headers.push_back({"Accept", "application/json, text/event-stream"});
  return headers;
}

net::HttpRequest posting(net::HttpRequest request, std::string body) {
  request.method = "POST";
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  return request;
}

Result<void> check_status(net::HttpResponse& response, std::string_view failure,
                          const Context& context) {
  if (response.ok()) return {};
  return fail("{}: {} - {}", failure, response.status_text(),
              repair_utf8(response.read_all(context).value_or("")));
}

Result<net::HttpResponse> deliver(net::HttpRequest request, const Context& context) {
  TRY(net::HttpResponse response, net::send(std::move(request), context));
  TRY(check_status(response, "MCP request failed", context));
  return response;
}

Result<net::SseEvent> EventStream::next(const Context& context) {
  for (;;) {
    if (auto event = decoder_.next()) {
      std::erase(event->data, '\n');
      return std::move(*event);
    }
    if (decoder_.pending_bytes() > MAX_EVENT_BYTES) {
      return fail(ErrorKind::TooLarge, "{}: event is longer than {} bytes", READ_FAILURE,
                  MAX_EVENT_BYTES);
    }
    TRY(const std::string_view bytes, response_.read(context).prefixed(READ_FAILURE));
    if (bytes.empty()) return fail("{}", STREAM_ENDED);
    decoder_.feed(bytes);
  }
}

}  // namespace zelvane::mcp
