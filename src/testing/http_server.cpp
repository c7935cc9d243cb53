/*
 * Serves HTTP replies to tests from a handler they supply. One thread accepts connections; each
 * connection's thread reads a request, records it, passes it to the handler with a Reply, and goes
 * on while replies are complete. Waiting for sockets goes through a context tied to the stop
 * source, which is how the destructor gets the threads to end.
 */
#include "testing/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include "base/pipe.h"
#include "base/text.h"

namespace zelvane::testing {
namespace {

Result<void> wait_for(int socket, short events, const Context& context) {
  pollfd watched{socket, events, 0};
  return context.poll({&watched, 1});
}

Result<ReceivedRequest> read_request(PipeReader& reader, const Context& context) {
  TRY(const auto first_line, reader.read_line(context));
  if (!first_line) return fail("closed");
  const auto words = split_words(*first_line);
  if (words.size() != 3) return fail("not HTTP");
  ReceivedRequest request{std::string(words[0]), std::string(words[1])};

  for (;;) {
    TRY(const auto line, reader.read_line(context));
    if (!line || line->empty()) break;
    const std::size_t colon = line->find(':');
    request.headers[to_ascii_lower(line->substr(0, colon))] = trim(line->substr(colon + 1));
  }
  if (const auto length = request.headers.find("content-length"); length != request.headers.end()) {
    TRY(request.body, reader.read_exactly(std::stoul(length->second), context));
  }
  return request;
}

}  // namespace

void Reply::send(int status, std::string_view body, std::string_view type,
                 std::string_view extra_headers) {
  send_raw(fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}\r\n{}",
                       status, type, body.size(), extra_headers, body));
  complete_ = true;
}

void Reply::begin(int status, std::string_view type) {
  send_raw(fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\n\r\n",
                       status, type));
}

void Reply::write(std::string_view bytes) {
  // An empty piece is skipped because a chunk of size 0 would end the body. Sizes are in hex: 26
  // bytes go out under "1a".
  if (!bytes.empty()) send_raw(fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes));
}

void Reply::end() {
  send_raw("0\r\n\r\n");
  complete_ = true;
}

void Reply::stream(std::string_view body, std::size_t piece_size, std::string_view type) {
  // Corked, so that a client that has read the last piece also finds the end.
  const auto cork = [&](int on) { setsockopt(socket_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); };
  begin(200, type);
  // The last piece stays behind for the corked part: 10 bytes by 4 give 4, 4 and then 2.
  // `piece_size` must be above zero, or the loop would not advance.
  for (; body.size() > piece_size; body.remove_prefix(piece_size)) {
    write(body.substr(0, piece_size));
  }
  cork(1);
  write(body);
  end();
  cork(0);
}

void Reply::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a client's hang-up into an error instead of a SIGPIPE, which by default
    // would kill the test process.
    const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(sent);
    } else if (errno != EAGAIN || !wait_for(socket_, POLLOUT, context_)) {
      return;
    }
  }
}

void Reply::stall() { std::ignore = wait_for(socket_, POLLRDHUP, context_); }

HttpServer::HttpServer(Handler handler)
    : handler_(std::move(handler)),
      context_(Context(Environment::capture()).with_stop(stop_.get_token())),
      listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
  // The port is left at 0, so the system chooses a free one, which getsockname then reads back.
  sockaddr_in address{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  socklen_t size = sizeof address;
  if (bind(listener_.get(), generic, size) != 0 || listen(listener_.get(), SOMAXCONN) != 0 ||
      getsockname(listener_.get(), generic, &size) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  // Started last, since mutex_, requests_ and connections_ are declared after acceptor_ and must
  // exist before the thread uses them.
  acceptor_ = std::thread(&HttpServer::accept_connections, this);
}

HttpServer::~HttpServer() {
  stop_.request_stop();
  // Once the acceptor has ended nothing adds to connections_, so it can be walked without the
  // lock.
  acceptor_.join();
  for (std::thread& connection : connections_) connection.join();
}

std::string HttpServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<ReceivedRequest> HttpServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

// Ended connections count too, since their threads stay in the list until the destructor joins
// them.
std::size_t HttpServer::connection_count() const {
  const std::lock_guard lock(mutex_);
  return connections_.size();
}

void HttpServer::accept_connections() {
  while (wait_for(listener_.get(), POLLIN, context_)) {
    Descriptor socket(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!socket) continue;
    const std::lock_guard lock(mutex_);
    connections_.emplace_back(&HttpServer::serve, this, std::move(socket));
  }
}

void HttpServer::serve(Descriptor socket) {
  // Taken before the socket is moved into the reader, which owns it from then on; each Reply only
  // borrows the number.
  const int fd = socket.get();
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  PipeReader reader((Pipe(std::move(socket))));
  while (const auto request = read_request(reader, context_)) {
    {
      // Recorded before the handler runs, so a test that has its reply also finds the request.
      const std::lock_guard lock(mutex_);
      requests_.push_back(*request);
    }
    Reply reply(fd, context_);
    handler_(*request, reply);
    if (!reply.complete()) return;
  }
}

}  // namespace zelvane::testing
