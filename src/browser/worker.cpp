/*
 * Talks to a child process in lines of JSON: a request is written to its standard input, then its
 * output is read until the reply with the same id arrives. One deadline covers both halves.
 * Meanwhile a background thread gathers standard error into an ErrorTail shared with the worker,
 * so that failures can quote the child's last lines. A failed write or a closed output kills the
 * child, whereas a time-out while waiting for the reply leaves it running for the next request.
 */
#include "browser/worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/record.h"
#include "base/text.h"
#include "base/thread_pool.h"
#include "base/utf8.h"

namespace zelvane::browser {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t KEPT_ERROR_LINES = 16;
constexpr std::size_t MAX_ERROR_LINE = 64 << 10;
// A dying worker's output ends a moment before its status and last words are there.
constexpr Duration LAST_WORDS_WAIT = 1s;
// The exit status of a worker that ended idle, as docs/browser-worker.md describes.
constexpr int IDLE_EXIT_CODE = 75;

// No status by the end of the wait is taken as still running. A signal wins over the exit code.
std::string describe(const Result<ExitStatus>& status) {
  if (!status) return "running";
  return status->signal != 0 ? fmt::format("signal: {}", status->signal)
                             : fmt::format("exit status: {}", status->code);
}

}  // namespace

// The last lines of the worker's standard error. Thread-safe.
class BrowserWorker::ErrorTail {
 public:
  // Runs on the background thread. The end is marked however the reading stops, or wait_for_end
  // would sit out its whole time limit.
  void collect(PipeReader errors, const Context& context) {
    errors.for_each_line([this](std::string line) { add(repair_utf8(std::move(line))); }, context);
    const std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  // Returns at the end of the output or when the context ends, whichever is first. The outcome is
  // ignored because the caller quotes whatever lines have arrived.
  void wait_for_end(const Context& context) {
    std::unique_lock lock(mutex_);
    std::ignore = context.wait(changed_, lock, [this] { return ended_; });
  }

  std::string text() {
    const std::lock_guard lock(mutex_);
    return join(lines_, " | ");
  }

 private:
  // Blank lines are dropped before counting, so they cannot push out useful ones. The 17th line
  // removes the oldest.
  void add(std::string line) {
    if (is_blank(line)) return;
    const std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    if (lines_.size() > KEPT_ERROR_LINES) lines_.pop_front();
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::string> lines_;  // Guarded by mutex_.
  bool ended_ = false;             // Guarded by mutex_.
};

Result<std::unique_ptr<BrowserWorker>> BrowserWorker::spawn(const WorkerCommand& command,
                                                            const Context& context) {
  const Command launch{.program = command.program, .args = command.args, .errors = Stdio::Pipe};
  TRY(auto child, ChildProcess::spawn(launch, context));
  // The error pipe is taken out here because the next statement moves the child into the worker.
  PipeReader errors(std::move(child.errors()), MAX_ERROR_LINE);
  auto worker = std::make_unique<BrowserWorker>(command, std::move(child));
  // The thread owns a share of the tail, so it may outlive the worker. Its context is detached
  // from the spawning call, whose time limit must not end the collecting; the worker's stop source
  // does that.
  auto collect = [tail = worker->error_tail_, errors = std::move(errors),
                  until = context.detached().with_stop(worker->stop_.get_token())]() mutable {
    tail->collect(std::move(errors), until);
  };
  TRY(run_in_background(std::move(collect)));
  return worker;
}

// The reader takes its pipe from child_, not from the parameter, which has been moved from by
// then. This relies on child_ being declared before replies_.
BrowserWorker::BrowserWorker(WorkerCommand command, ChildProcess child)
    : command_(std::move(command)),
      child_(std::move(child)),
      replies_(std::move(child_.output())),
      error_tail_(std::make_shared<ErrorTail>()) {}

BrowserWorker::~BrowserWorker() {
  stop_.request_stop();
  // Killed outright, it would leave its browser's profile behind.
  retire(std::move(child_));
}

// False while the child still runs, and also when a signal ended it.
bool BrowserWorker::ended_idle() {
  const auto status = child_.try_wait();
  return status && status->signal == 0 && status->code == IDLE_EXIT_CODE;
}

Result<RpcResponse> BrowserWorker::request(std::string_view method, const Json& params,
                                           Duration timeout, const Context& context) {
  // The number is used up even if the request fails. That lets a late reply to a timed-out request
  // be told from the one awaited now.
  const std::uint64_t id = next_id_++;
  const Context limited = context.with_timeout(timeout);
  auto reply = [&]() -> Result<RpcResponse> {
    TRY(send(id, method, params, limited));
    return receive(id, limited);
  }();
  if (reply) return reply;
  // If the caller's own context has ended, that error goes out as it is. The message about the
  // worker's time-out is for the limit set in this call.
  TRY(context.check());
  if (!reply.error().is(ErrorKind::TimedOut)) return reply;
  return fail(ErrorKind::TimedOut, "worker response timeout after {} ms", whole_ms(timeout));
}

Result<void> BrowserWorker::send(std::uint64_t id, std::string_view method, const Json& params,
                                 const Context& context) {
  JsonWriter line;
  line.begin_object().member("id", id).member("method", method).member("params", params);
  auto written = child_.input().write(line.end_object().take() + '\n', context);
  // Half a line would garble the next request.
  if (!written) child_.kill();
  return std::move(written).wrapped("failed to write RPC request");
}

// After request 2 timed out, its late reply may come first while 3 is awaited; it is read and
// dropped. The loop has no count of its own, so the shared deadline in read_line is what ends it
// when no match comes.
Result<RpcResponse> BrowserWorker::receive(std::uint64_t id, const Context& context) {
  for (;;) {
    TRY(const std::string line, read_line(context));
    if (is_blank(line)) continue;
    TRY(auto reply,
        read_json_text<RpcResponse>(trim(line)).wrapped("failed to parse worker response JSON"));
    if (reply.id == id) return reply;
  }
}

Result<std::string> BrowserWorker::read_line(const Context& context) {
  auto line = replies_.read_line(context);
  // A successful read without a line means the end of the output.
  if (line && !*line) return closed_unexpectedly(context);
  if (line && is_valid_utf8(**line)) return std::move(**line);
  // Checked before building a message, so that a time-out keeps its kind, which request() looks
  // for.
  TRY(context.check());
  const std::string tail = error_tail_->text();
  return fail("failed to read worker stdout: {}{}", line ? NOT_UTF8 : line.error().message(),
              tail.empty() ? "" : fmt::format(" (stderr_tail={})", tail));
}

// The status is taken before the kill, or each report would risk showing the kill's own signal.
// Both waits share a single one-second limit.
Failure BrowserWorker::closed_unexpectedly(const Context& context) {
  const Context briefly = context.with_timeout(LAST_WORDS_WAIT);
  const std::string state = describe(child_.wait(briefly));
  error_tail_->wait_for_end(briefly);
  child_.kill();  // Even if it still runs, it can never answer again.
  const std::string tail = error_tail_->text();
  return fail("worker stdout closed unexpectedly (exit_status={}{})", state,
              tail.empty() ? "" : "; stderr_tail=" + tail);
}

}  // namespace zelvane::browser
