/*
 * Checks that a stop request ends a call while it connects, while it waits for a reply and while
 * it reads a silent stream. The fixture puts its stop token into the context, and each test
 * triggers the stop from a second thread or from the scripted reply.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <semaphore>

#include "providers/transcript_test.h"

namespace zelvane::providers {
namespace {

using namespace testing;

// A listener whose queue is full, so that the kernel ignores every further attempt to connect.
class JammedListener {
 public:
  // Linux queues one connection for a backlog of 0, and `waiting_` takes that place. The poll
  // returns once it is queued; it is never accepted, so the queue stays full.
  JammedListener() {
    auto* generic = reinterpret_cast<sockaddr*>(&address_);
    socklen_t size = sizeof address_;
    pollfd queue{listener_.get(), POLLIN, 0};
    if (bind(listener_.get(), generic, size) != 0 || listen(listener_.get(), 0) != 0 ||
        getsockname(listener_.get(), generic, &size) != 0 ||
        connect(waiting_.get(), generic, size) != 0 || poll(&queue, 1, -1) != 1) {
      throw std::runtime_error("cannot listen on loopback");
    }
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}", ntohs(address_.sin_port)); }

 private:
  // The port starts as 0, so bind picks a free one and getsockname writes it back here for connect
  // and url().
  sockaddr_in address_{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  Descriptor listener_{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  Descriptor waiting_{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
};

// Tries the descriptors of this process by number; getsockopt fails for those that are closed or
// not TCP.
bool some_socket_is_connecting() {
  for (int descriptor = 0; descriptor < FD_SETSIZE; ++descriptor) {
    tcp_info info{};
    socklen_t size = sizeof info;
    const bool is_tcp = getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &size) == 0;
    if (is_tcp && info.tcpi_state == TCP_SYN_SENT) return true;
  }
  return false;
}

// The parameter is a provider id, one for each protocol.
class Cancelling : public ProtocolTest, public ::testing::WithParamInterface<const char*> {
 protected:
  Cancelling() : ProtocolTest(GetParam()) { context = context.with_stop(stop.get_token()); }

  std::stop_source stop;
};

INSTANTIATE_TEST_SUITE_P(, Cancelling, ::testing::Values("openai", "claude", "gemini", "ollama"));

TEST_P(Cancelling, EndsAnAttemptToConnect) {
  const JammedListener listener;
  settings.base_url = listener.url();
  // Waits for a socket in SYN_SENT, so that the stop lands during the connect. `test_over` lets
  // the thread be joined if none is ever seen.
  const std::jthread canceller([&](const std::stop_token& test_over) {
    while (!some_socket_is_connecting() && !test_over.stop_requested()) std::this_thread::yield();
    stop.request_stop();
  });
  EXPECT_TRUE(error_of(open_stream()).is(ErrorKind::Cancelled));
  EXPECT_FALSE(some_socket_is_connecting());
}

TEST_P(Cancelling, EndsTheWaitForAReply) {
  // The copy shares its stop state with the fixture's source.
  script([stop = stop](Reply& reply) mutable {
    stop.request_stop();
    reply.stall();
  });
  EXPECT_TRUE(error_of(fetch_whole()).is(ErrorKind::Cancelled));
}

TEST_P(Cancelling, EndsASilentStreamAndHangsUp) {
  const auto hung_up = std::make_shared<std::binary_semaphore>(0);
  script([hung_up](Reply& reply) {
    reply.begin();
    reply.stall();
    hung_up->release();
  });
  ChatChunkStream stream = must(open_stream());
  const std::jthread canceller([&] { stop.request_stop(); });
  EXPECT_TRUE(stream.next(context)->error().error.is(ErrorKind::Cancelled));
  EXPECT_FALSE(stream.next(context));
  // `stream` is still alive here, so the hang-up must come from the cancellation and not from its
  // destructor.
  hung_up->acquire();
}

}  // namespace
}  // namespace zelvane::providers
