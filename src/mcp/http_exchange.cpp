/*
 * Builds the POST for a JSON-RPC message, sends it, and turns a refusal into an error that quotes
 * the server's page. Pages pass through one helper that masks the query of the address, so new
 * code that quotes a body should use it too. A successful response is handed on with its body
 * unread, and `EventStream` can then take it over and read events from it piece by piece.
 */
#include "mcp/http_exchange.h"

#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"
#include "config/masking.h"
#include "net/url.h"

namespace zelvane::mcp {
namespace {

constexpr std::string_view READ_FAILURE = "Failed to read from MCP SSE";

bool is_content_type(const net::Header& header) {
  return equals_ignore_ascii_case(header.name, "Content-Type");
}

// A page may repeat the address it was asked for, key and session id included.
std::string quoted_page(const net::HttpResponse& response, std::string page) {
  const auto url = net::Url::parse(response.url());
  if (!url || !url->query) return page;
  const std::string query = "?" + *url->query;
  // The query is replaced as a whole, wherever the page repeats it exactly: for a request to
  // `/sse?key=secret`, the page `/sse?key=secret` becomes `/sse?key=***`.
  return replace_all(page, query, config::mask_url_for_log(query));
}

std::string error_page(net::HttpResponse& response, const Context& context) {
  // A body that cannot be read counts as empty, so the status is still reported.
  return quoted_page(response, repair_utf8(response.read_all(context).value_or("")));
}

Error refusal(const net::HttpResponse& response, std::string_view failure, std::string_view page,
              ErrorKind kind = ErrorKind::Other) {
  return Error(fmt::format("{}: {} - {}", failure, response.status_text(), page), kind);
}

// Whether the refusal of a request that named a session says that the server does not know that
// session: 404 is the protocol's answer, and a server that restarted may instead find no valid
// session, or find itself not initialized, and say so with 400.
bool is_forgotten_session(int status, std::string_view page) {
  constexpr int BAD_REQUEST = 400;
  constexpr int NOT_FOUND = 404;
  if (status == NOT_FOUND) return true;
  if (status != BAD_REQUEST) return false;
  // A 400 that says "No valid Session" counts as forgotten, one that says "missing argument" does
  // not. The text is lowered first because the search is case-sensitive.
  const std::string text = to_ascii_lower(page);
  return contains(text, "session") || contains(text, "not initialized") ||
         contains(text, "not initialised");
}

}  // namespace

net::Headers request_headers(const std::map<std::string, std::string>& configured) {
  net::Headers headers;
  for (const auto& [name, value] : configured) headers.push_back({name, value});
  headers.push_back({"Accept", "application/json, text/event-stream"});
  return headers;
}

net::HttpRequest posting(net::HttpRequest request, const net::RpcMessage& message) {
  request.method = "POST";
  // Configurations often name the type themselves, and servers refuse a request that has two.
  if (std::ranges::none_of(request.headers, is_content_type)) {
    request.headers.push_back({"Content-Type", "application/json"});
  }
  request.body = message.text();
  // A tool may have effects, so its call must not be repeated when the connection breaks and
  // nobody knows whether it ran.
  request.at_most_once = message.method == "tools/call";
  return request;
}

Result<void> check_status(net::HttpResponse& response, std::string_view failure,
                          const Context& context) {
  if (response.ok()) return {};
  return fail(refusal(response, failure, error_page(response, context)));
}

Result<net::HttpResponse> deliver(net::HttpRequest request, bool in_session,
                                  const Context& context) {
  TRY(net::HttpResponse response, net::send(std::move(request), context));
  if (response.ok()) return response;
  // Read before the decision, since a 400 is judged by its text. Outside a session even a 404
  // stays an ordinary error, as there is no session to renew.
  const std::string page = error_page(response, context);
  const bool forgotten = in_session && is_forgotten_session(response.status(), page);
  return fail(refusal(response, "MCP request failed", page,
                      forgotten ? ErrorKind::NotFound : ErrorKind::Other));
}

bool is_event_stream(const net::HttpResponse& response) {
  // Compared by its start, because parameters may follow, as in `text/event-stream;
  // charset=utf-8`. A response without the header is not a stream.
  return to_ascii_lower(response.header("content-type").value_or(""))
      .starts_with("text/event-stream");
}

std::string describe_reply(const net::HttpResponse& response, std::string_view body) {
  const std::string start(first_bytes(body, net::MAX_QUOTED_BODY_BYTES));
  // Repaired after the cut, so that a character split by it cannot leave invalid UTF-8 in the
  // message.
  return fmt::format("{}, Content-Type {}: {}", response.status_text(),
                     response.header("content-type").value_or("(none)"),
                     quoted_page(response, repair_utf8(start)));
}

Result<net::SseEvent> EventStream::next(const Context& context) {
  for (;;) {
    // One read may bring several events, so the decoder is emptied before more bytes are awaited.
    if (auto event = decoder_.next()) {
      // The decoder separates data lines with a line break; without it, a JSON message sent in two
      // lines becomes one again.
      std::erase(event->data, '\n');
      saw_event_ = true;
      body_start_.clear();
      return std::move(*event);
    }
    // Bounds the memory that an event without an end can take. It is checked between reads, so the
    // last read may pass the limit.
    if (decoder_.pending_bytes() > net::MAX_MESSAGE_BYTES) {
      return fail(ErrorKind::TooLarge, "{}: event is longer than {} bytes", READ_FAILURE,
                  net::MAX_MESSAGE_BYTES);
    }
    TRY(const std::string_view bytes, response_.read(context).prefixed(READ_FAILURE));
    if (bytes.empty()) {
      // A stream that ends early needs no quotation. A body that was never a stream, such as an
      // HTML page, is shown, unless it is blank.
      const bool events_expected = is_event_stream(response_) || saw_event_;
      if (events_expected || is_blank(body_start_)) return fail("{}", STREAM_ENDED);
      return fail("{} without an event, after {}", STREAM_ENDED,
                  describe_reply(response_, body_start_));
    }
    if (!saw_event_ && body_start_.size() < net::MAX_QUOTED_BODY_BYTES) {
      // Takes no more than the room that is left, so the kept text never exceeds the limit.
      body_start_ += bytes.substr(0, net::MAX_QUOTED_BODY_BYTES - body_start_.size());
    }
    decoder_.feed(bytes);
  }
}

}  // namespace zelvane::mcp
