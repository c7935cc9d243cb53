#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/fields.h"
#include "base/json.h"
#include "base/process.h"

namespace zelvane::browser {

struct WorkerCommand {
  std::string program;
  std::vector<std::string> args;

  bool operator==(const WorkerCommand&) const = default;
};

struct RpcError {
  std::string code;
  std::string message;
  std::optional<std::string> url;  // The page's address, when the page was not where it should be.

  static constexpr auto fields() {
    return std::tuple{field("code", &RpcError::code), field("message", &RpcError::message),
                      field("url", &RpcError::url)};
  }
};

struct RpcResponse {
  std::uint64_t id = 0;
  bool ok = false;
  std::optional<RpcError> error;
  Json result;

  static constexpr auto fields() {
    return std::tuple{field("id", &RpcResponse::id).required(),
                      field("ok", &RpcResponse::ok).required(), field("error", &RpcResponse::error),
                      field("result", &RpcResponse::result)};
  }
};

// A child process that answers one line of JSON with another, as docs/browser-worker.md describes.
// Destroying it closes the child's input, which the child ends on once it has closed its browser
// and removed its files, and kills what is left after a grace. Not thread-safe.
class BrowserWorker {
 public:
  static Result<std::unique_ptr<BrowserWorker>> spawn(const WorkerCommand& command,
                                                      const Context& context);

  BrowserWorker(WorkerCommand command, ChildProcess child);
  ~BrowserWorker();

  bool is_running(const WorkerCommand& command) {
    return command == command_ && !child_.try_wait();
  }

  // Whether the worker has ended by itself because it was idle, which it does only when it has read
  // no request that it has not answered.
  bool ended_idle();

  // The reply to this request, whether `ok` or not; late replies to earlier ones are dropped.
  // `timeout` covers the whole exchange.
  Result<RpcResponse> request(std::string_view method, const Json& params, Duration timeout,
                              const Context& context);

 private:
  class ErrorTail;

  Result<void> send(std::uint64_t id, std::string_view method, const Json& params,
                    const Context& context);
  Result<RpcResponse> receive(std::uint64_t id, const Context& context);
  Result<std::string> read_line(const Context& context);
  Failure closed_unexpectedly(const Context& context);

  WorkerCommand command_;
  ChildProcess child_;
  PipeReader replies_;
  std::shared_ptr<ErrorTail> error_tail_;  // Shared with the thread that fills it.
  std::stop_source stop_;                  // Ends that thread.
  std::uint64_t next_id_ = 1;
};

}  // namespace zelvane::browser
