#pragma once

#include <map>
#include <string>
#include <string_view>

#include "net/http.h"
#include "net/json_rpc.h"
#include "net/sse.h"

// What the two transports over HTTP have in common.
namespace zelvane::mcp {

inline constexpr std::string_view STREAM_ENDED = "MCP SSE stream ended";

// The configured headers, and an Accept for both kinds of reply.
net::Headers request_headers(const std::map<std::string, std::string>& configured);

// `request` as a POST of this message.
net::HttpRequest posting(net::HttpRequest request, const net::RpcMessage& message);

// Any status but 2xx fails with "`failure`: 404 Not Found - " and the body.
Result<void> check_status(net::HttpResponse& response, std::string_view failure,
                          const Context& context);

// Sends a message on an established connection, and refuses any status but 2xx.
Result<net::HttpResponse> deliver(net::HttpRequest request, const Context& context);

// The events in the body of a response. Not thread-safe.
class EventStream {
 public:
  explicit EventStream(net::HttpResponse response) : response_(std::move(response)) {}

  // Waits for the next event, whose data lines come joined with nothing between them. The end of
  // the stream is a failure too.
  Result<net::SseEvent> next(const Context& context);
  // Lets the connection be reused although the body was not read to its end.
  void expect_end() { response_.expect_end(); }

 private:
  net::HttpResponse response_;
  net::SseDecoder decoder_;
};

}  // namespace zelvane::mcp
