#include "net/json_rpc.h"

#include <poll.h>

#include <algorithm>

#include "base/log.h"
#include "base/record.h"
#include "base/surrogates.h"
#include "base/text.h"
#include "base/thread_pool.h"

namespace zelvane::net {
namespace {

constexpr std::int64_t METHOD_NOT_FOUND = -32601;
// A server that asks this much without reading the answers is not waiting for them.
constexpr std::size_t MAX_UNSENT_ANSWERS = 1024;
// How long a launcher's child may take to leave the launcher's process group.
constexpr Duration LEAVING_GROUP = std::chrono::milliseconds(200);
// Once the connection is closed, before all that holds the server's pipes is killed.
constexpr Duration END_GRACE = std::chrono::seconds(2);

// Zero, which no request has, unless the id is an integer.
std::int64_t number_of(const RpcMessage& message) {
  return message.id && message.id->is_number_integer() ? message.id->get<std::int64_t>() : 0;
}

// A server in JavaScript that cuts a text inside an emoji sends half a surrogate pair. Passing
// over that response would leave its request waiting until the time limit.
Result<RpcMessage> read_message(std::string_view text) {
  auto message = read_json_text<RpcMessage>(text);
  if (message) return message;
  return read_json_text<RpcMessage>(repair_surrogate_escapes(std::string(text)));
}

// The id that the top-level object of `text` gives, found without reading the values, which may be
// nested too deeply to read, or not be JSON at all. Zero unless it is an integer.
std::int64_t shallow_id(std::string_view text) {
  constexpr std::string_view BLANKS = " \t\r\n";
  std::size_t depth = 0;
  bool expects_key = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      const std::size_t start = at + 1;
      for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\') ++at;
      }
      if (at >= text.size()) return 0;
      if (depth != 1 || !expects_key) continue;
      expects_key = false;
      if (text.substr(start, at - start) != "id") continue;
      std::size_t value = text.find_first_not_of(BLANKS, at + 1);
      if (value == std::string_view::npos || text[value] != ':') return 0;
      value = text.find_first_not_of(BLANKS, value + 1);
      if (value == std::string_view::npos) return 0;
      const std::size_t end = std::min(text.find_first_not_of("-0123456789", value), text.size());
      return parse_number<std::int64_t>(text.substr(value, end - value)).value_or(0);
    }
    if (c == '{' || c == '[') {
      ++depth;
      expects_key = depth == 1 && c == '{';
    } else if (c == '}' || c == ']') {
      if (depth == 0) return 0;
      --depth;
    } else if (c == ',') {
      expects_key = depth == 1;
    }
  }
  return 0;
}

}  // namespace

std::string RpcMessage::text() const { return write_json_text(*this); }

RpcConnection::RpcConnection(const Context& context)
    : lifetime_(context.detached().with_stop(stop_.get_token())) {}

Result<RpcMessage> RpcConnection::request(std::string method, std::optional<Json> params,
                                          const Context& context) {
  TRY(context.check());
  std::unique_lock lock(mutex_);
  const std::int64_t id = ++last_id_;
  Outcome& outcome = pending_[id];
  const ScopeExit forget([&] {
    if (!lock) lock.lock();
    pending_.erase(id);
  });

  lock.unlock();
  TRY(send({.id = Json(id), .method = std::move(method), .params = std::move(params)}, context));
  lock.lock();
  TRY(context.wait(changed_, lock, [&] { return outcome || ended_; }));
  if (!outcome) return fail(*ended_);
  return std::move(*outcome);
}

Result<void> RpcConnection::notify(std::string method, std::optional<Json> params,
                                   const Context& context) {
  return send({.method = std::move(method), .params = std::move(params)}, context);
}

bool RpcConnection::has_ended() const {
  const std::lock_guard lock(mutex_);
  return ended_.has_value();
}

Result<void> RpcConnection::dispatch(std::string_view text) {
  auto read = read_message(text);
  if (!read) {
    // Its request would otherwise wait for its time limit.
    fail_request(shallow_id(text), read.error().prefixed("Failed to read the server's response"));
    return fail(read.error());
  }
  RpcMessage& message = *read;
  if (message.is_request()) {
    queue_answer(std::move(message));
  } else if (message.method) {
    on_notification(message);
  } else {
    complete(std::move(message));
  }
  return {};
}

bool RpcConnection::awaits_response(const RpcMessage& message) const {
  const std::lock_guard lock(mutex_);
  const auto found = pending_.find(number_of(message));
  return message.is_request() && found != pending_.end() && !found->second;
}

bool RpcConnection::awaits_any_response() const {
  const std::lock_guard lock(mutex_);
  return std::ranges::any_of(pending_, [](const auto& entry) { return !entry.second; });
}

void RpcConnection::fail_request(std::int64_t id, const Error& reason) {
  const std::lock_guard lock(mutex_);
  const auto found = pending_.find(id);
  if (found == pending_.end() || found->second) return;
  found->second.emplace(fail(reason));
  changed_.notify_all();
}

void RpcConnection::fail_waiting(const Error& reason) {
  const std::lock_guard lock(mutex_);
  for (auto& [id, outcome] : pending_) {
    if (!outcome) outcome.emplace(fail(reason));
  }
  changed_.notify_all();
}

void RpcConnection::end(Error reason) {
  const std::lock_guard lock(mutex_);
  if (!ended_) ended_ = std::move(reason);
  changed_.notify_all();
}

Result<void> RpcConnection::start_task(UniqueFunction<void()> task) {
  return run_in_background([self = shared_from_this(), task = std::move(task)] { task(); });
}

Result<void> RpcConnection::supervise(ChildProcess server, const Pipe& input, ExitNote exited) {
  return start_task(
      [this, server = std::move(server), &input, exited = std::move(exited)]() mutable {
        pollfd exit{server.exit_descriptor(), POLLIN, 0};
        if (lifetime_.poll({&exit, 1})) {
          process_exited_ = true;
          // The server that a launcher started may still be in its group for a moment, until it has
          // started a session of its own.
          std::ignore = lifetime_.sleep_for(LEAVING_GROUP);
          server.kill();
          if (exited) exited(server.try_wait());
          std::ignore = lifetime_.poll({});
        }
        input.hang_up();
        retire(std::move(server), END_GRACE, Reach::PipeHolders);
      });
}

void RpcConnection::complete(RpcMessage response) {
  const std::lock_guard lock(mutex_);
  const auto found = pending_.find(number_of(response));
  if (found == pending_.end() || found->second) return;
  found->second.emplace(std::move(response));
  changed_.notify_all();
}

void RpcConnection::queue_answer(RpcMessage request) {
  RpcMessage answer{.id = std::move(request.id), .result = serve(*request.method)};
  if (!answer.result) answer.error = RpcError{METHOD_NOT_FOUND, "Method not found"};

  const std::lock_guard lock(mutex_);
  if (answers_.size() < MAX_UNSENT_ANSWERS) answers_.push_back(std::move(answer));
  if (!answering_) answering_ = start_task([this] { send_answers(); }).has_value();
}

void RpcConnection::send_answers() {
  std::unique_lock lock(mutex_);
  while (!answers_.empty() && !lifetime_.cancelled()) {
    const RpcMessage answer = std::move(answers_.front());
    answers_.pop_front();
    lock.unlock();
    if (const auto sent = send(answer, lifetime_); !sent) {
      log::debug("Failed to answer a server's request: {}", sent.error());
    }
    lock.lock();
  }
  answering_ = false;
}

}  // namespace zelvane::net
