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

// Sends a message on an established connection, and refuses any status but 2xx. When
// `in_session`, a 404, or a 400 that names the session or a server not initialized, says that the
// server has forgotten the session or stream that the request names, and so did not act on it:
// that fails with ErrorKind::NotFound.
Result<net::HttpResponse> deliver(net::HttpRequest request, bool in_session,
                                  const Context& context);

bool is_event_stream(const net::HttpResponse& response);

// "200 OK, Content-Type text/html: " and the start of `body`, for a reply that is not what the
// protocol asks for, such as the page of a login or of a wrong address.
std::string describe_reply(const net::HttpResponse& response, std::string_view body);

// The events in the body of a response. Not thread-safe.
class EventStream {
 public:
  explicit EventStream(net::HttpResponse response) : response_(std::move(response)) {}

  // Waits for the next event, whose data lines come joined with nothing between them. The end of
  // the stream is a failure too, which shows the body when it held no event.
  Result<net::SseEvent> next(const Context& context);
  // Lets the connection be reused although the body was not read to its end.
  void expect_end() { response_.expect_end(); }

 private:
  net::HttpResponse response_;
  net::SseDecoder decoder_;
  std::string body_start_;  // Kept only until the first event.
  bool saw_event_ = false;
};

}  // namespace zelvane::mcp
