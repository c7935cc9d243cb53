#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"

namespace zelvane::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;                          // Path and query.
  std::map<std::string, std::string> headers;  // Names lower-cased.
  std::string body;
};

// The server's side of one exchange.
class Reply {
 public:
  Reply(int socket, Context context) : socket_(socket), context_(std::move(context)) {}

  // A whole response. Each of `extra_headers` ends in "\r\n".
  void send(int status, std::string_view body, std::string_view type = "application/json",
            std::string_view extra_headers = {});

  // A chunked response: `begin`, any number of `write`s, `end`. Leaving out `end` cuts it off.
  void begin(int status = 200, std::string_view type = "text/event-stream");
  void write(std::string_view bytes);
  void end();
  // All of that, `piece_size` bytes to a chunk.
  void stream(std::string_view body, std::size_t piece_size = 1 << 20,
              std::string_view type = "text/event-stream");

  void send_raw(std::string_view bytes);
  // Stays silent until the client hangs up or the server ends.
  void stall();

  bool complete() const { return complete_; }

 private:
  int socket_;
  Context context_;
  bool complete_ = false;
};

// An HTTP/1.1 server on loopback with a thread for each connection. A connection is kept alive
// after a complete response and closed after any other.
class HttpServer {
 public:
  using Handler = std::function<void(const ReceivedRequest&, Reply&)>;

  explicit HttpServer(Handler handler);
  ~HttpServer();

  // "http://127.0.0.1:PORT" and `path`.
  std::string url(std::string_view path = {}) const;
  std::vector<ReceivedRequest> requests() const;
  std::size_t connection_count() const;

  // An address on loopback that refuses connections.
  static std::string refusing_url() { return "http://127.0.0.1:1"; }

 private:
  void accept_connections();
  void serve(Descriptor socket);

  Handler handler_;
  std::stop_source stop_;
  Context context_;
  Descriptor listener_;
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;  // Guarded by mutex_.
  std::vector<std::thread> connections_;   // Guarded by mutex_.
};

}  // namespace zelvane::testing
