#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/fields.h"
#include "base/function.h"
#include "base/json.h"
#include "base/process.h"

namespace zelvane::net {

struct RpcError {
  std::int64_t code = 0;
  std::string message;

  static constexpr auto fields() {
    return std::tuple{field("code", &RpcError::code).required(),
                      field("message", &RpcError::message).required()};
  }
};

// A request has a method and an id, a notification only a method, and a response only an id.
struct RpcMessage {
  std::string jsonrpc = "2.0";
  std::optional<Json> id;
  std::optional<std::string> method;
  std::optional<Json> params;
  std::optional<Json> result;
  std::optional<RpcError> error;

  bool is_request() const { return method && id; }
  // Compact JSON, which holds no line break.
  std::string text() const;

  static constexpr bool OBJECT_ONLY = true;
  static constexpr auto fields() {
    return std::tuple{field("jsonrpc", &RpcMessage::jsonrpc).required(),
                      field("id", &RpcMessage::id),
                      field("method", &RpcMessage::method),
                      field("params", &RpcMessage::params),
                      field("result", &RpcMessage::result),
                      field("error", &RpcMessage::error)};
  }
};

// The client's side of a JSON-RPC 2.0 conversation: numbers requests, pairs them with responses
// and answers the server's own requests. A subclass moves the bytes. Thread-safe.
//
// It must live in a shared_ptr. Its background tasks hold one too, so the owner has to `close` it.
class RpcConnection : public std::enable_shared_from_this<RpcConnection> {
 public:
  virtual ~RpcConnection() = default;

  // The response, whether it holds a result or an error. Ids count from 1.
  Result<RpcMessage> request(std::string method, std::optional<Json> params,
                             const Context& context);
  Result<void> notify(std::string method, std::optional<Json> params, const Context& context);

  // Whether the server can no longer be heard.
  bool has_ended() const;
  // Tells the background tasks to stop, without waiting for them.
  void close() { stop_.request_stop(); }

 protected:
  // Takes the clock and environment of `context`, but not its deadline or cancellation.
  explicit RpcConnection(const Context& context);

  // Takes in one message from the server; fails when the text is none, and then also fails the
  // request whose id the text gives at its top level. It never waits for the server, so whoever
  // reads keeps reading even while a write is stuck.
  Result<void> dispatch(std::string_view text);
  // Whether this is a request of ours that still lacks its response.
  bool awaits_response(const RpcMessage& message) const;
  // Whether any request of ours still lacks its response.
  bool awaits_any_response() const;
  // Fails the requests that are waiting now.
  void fail_waiting(const Error& reason);
  // From now on, a request fails unless `send` itself brings its response.
  void end(Error reason);

  // Cancelled by `close`.
  const Context& lifetime() const { return lifetime_; }
  // Runs `task` in the background, and keeps this object alive until it returns.
  Result<void> start_task(UniqueFunction<void()> task);
  // Retires the server after `close`, with every process that holds one of its pipes, whatever
  // session or group it moved to (a server that a launcher started, a helper left behind). A
  // process that exits first has what it left in its process group ended with it, since that could
  // keep its output open and its death unnoticed, and `exited` is told how it ended; what it
  // started in a session of its own is still heard, until the connection closes. `input`, the
  // server's, is hung up then, as this object may live on in its owner's hands.
  using ExitNote = UniqueFunction<void(std::optional<ExitStatus>)>;
  Result<void> supervise(ChildProcess server, const Pipe& input, ExitNote exited = {});
  // Whether the process that `supervise` watches has exited, from the moment it has.
  bool process_exited() const { return process_exited_; }

 private:
  using Outcome = std::optional<Result<RpcMessage>>;

  // May be called by several threads at once.
  virtual Result<void> send(const RpcMessage& message, const Context& context) = 0;
  virtual void on_notification(const RpcMessage& /*notification*/) {}
  // The result for a request of the server; nothing makes the answer "Method not found".
  virtual std::optional<Json> serve(std::string_view /*method*/) const { return std::nullopt; }

  void complete(RpcMessage response);
  void fail_request(std::int64_t id, const Error& reason);
  void queue_answer(RpcMessage request);
  void send_answers();

  std::stop_source stop_;
  const Context lifetime_;
  std::atomic<bool> process_exited_ = false;

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::int64_t last_id_ = 0;                 // Guarded by mutex_.
  std::map<std::int64_t, Outcome> pending_;  // Guarded by mutex_.
  std::optional<Error> ended_;               // Guarded by mutex_.
  std::deque<RpcMessage> answers_;           // Guarded by mutex_.
  bool answering_ = false;                   // Guarded by mutex_.
};

}  // namespace zelvane::net
