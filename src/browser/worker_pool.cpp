/*
 * Keeps a child process for each partition and passes requests to it. A call looks up the
 * partition's Slot under mutex_, then queues on that slot's own lock, so a slow request holds up
 * its own partition and no other. With that lock held it obtains a worker, started or replaced as
 * needed, and talks to it. An action is repeated only if the worker ended idle, whereas a stats
 * query gets a second try after a failure.
 */
#include "browser/worker_pool.h"

#include <dlfcn.h>

#include <algorithm>

#include "base/first_come_lock.h"
#include "base/log.h"
#include "base/text.h"

namespace zelvane::browser {
namespace {

constexpr std::string_view ACTION_METHOD = "browser.action";
constexpr std::string_view STATS_METHOD = "session.stats";
constexpr std::string_view SPAWN_FAILURE = "failed to spawn browser worker";

// The file that this code was loaded from: the module, or a program that it is linked into.
fs::path own_binary() {
  // The address of a constant in this binary leads dladdr to the file that contains it. A name
  // that is not absolute would depend on the current folder, so /proc/self/exe is used instead. If
  // the path cannot be resolved the result is empty, and the search below finds nothing.
  Dl_info loaded{};
  const bool named = ::dladdr(ACTION_METHOD.data(), &loaded) != 0 && loaded.dli_fname[0] == '/';
  std::error_code ignored;
  return fs::canonical(named ? loaded.dli_fname : "/proc/self/exe", ignored);
}

Result<std::string> resolve_argument(const std::string& argument) {
  // Absolute paths and plain words such as "--verbose" pass through unchanged.
  if (argument.starts_with('/') || !contains(argument, "/")) return argument;
  // From "/opt/app/engine", "js/w.js" is tried as "/opt/app/js/w.js", "/opt/js/w.js" and
  // "/js/w.js". At "/" no relative part is left and the loop ends.
  for (fs::path folder = own_binary(); folder.has_relative_path();) {
    folder = folder.parent_path();
    if (path_exists(folder / argument)) return (folder / argument).string();
  }
  return fail(ErrorKind::NotFound, "worker script not found");
}

// Works on its own copy of the command. Only arguments are resolved; the program name is left as
// it is.
Result<WorkerCommand> resolve(WorkerCommand command) {
  for (std::string& argument : command.args) {
    TRY(argument, resolve_argument(argument));
  }
  return command;
}

// Errs towards keeping the worker: a failed reply, or a count that is absent or not an integer, is
// treated as if sessions were open.
bool has_no_sessions(const RpcResponse& stats) {
  const Json* active = find_member(stats.result, "active_sessions");
  return stats.ok && active && active->is_number_integer() && *active == 0;
}

}  // namespace

// The worker of one partition. Everything but `lock` is for whoever holds that.
class WorkerPool::Slot {
 public:
  FirstComeLock lock;

  // Resolves the command first, because a running worker is compared by its resolved command line.
  // The pointer stays valid only until the slot replaces or stops its worker, so use it while
  // holding the lock.
  Result<BrowserWorker*> running_worker(const WorkerCommand& configured, const Context& context) {
    TRY(const WorkerCommand command, resolve(configured).prefixed(SPAWN_FAILURE));
    if (!worker_ || !worker_->is_running(command)) {
      TRY(worker_, BrowserWorker::spawn(command, context).prefixed(SPAWN_FAILURE));
    }
    return worker_.get();
  }

  // Asking changes nothing, so it is tried once more on a new worker.
  Result<RpcResponse> stats(const WorkerCommand& command, Duration timeout,
                            const Context& context) {
    TRY(auto* worker, running_worker(command, context));
    auto first = worker->request(STATS_METHOD, Json::object(), timeout, context);
    // With the caller's context over, a second try could not succeed.
    if (first || !context.check()) return first;
    // The first worker may still be alive, for instance after a time-out, and running_worker would
    // hand it out again.
    stop_worker();
    TRY(worker, running_worker(command, context));
    auto second = worker->request(STATS_METHOD, Json::object(), timeout, context);
    if (second) return second;
    return fail("Browser worker request failed. Original error: {}; After restart: {}",
                first.error(), second.error());
  }

  void stop_worker() { worker_.reset(); }

 private:
  std::unique_ptr<BrowserWorker> worker_;
};

WorkerPool& WorkerPool::shared() {
  // Never deleted, so no destructor runs at exit while another thread may still use the pool.
  static auto& pool = *new WorkerPool;
  return pool;
}

Result<RpcResponse> WorkerPool::browser_worker_request(const WorkerAddress& address,
                                                       const Json& params, Duration timeout,
                                                       const Context& context) {
  // Holding the slot here keeps it alive if end_partition removes it from the map meanwhile. It is
  // declared before the place in the queue, so the lock outlives its holder.
  const auto slot = slot_for(address.partition);
  auto place = slot->lock.join();
  TRY(place.wait(context));
  // Queueing is bounded by the context alone; this time starts to count once the request has its
  // turn.
  const Duration wait = std::max(timeout, shortest_wait_);
  TRY(auto* worker, slot->running_worker(address.command, context));
  auto reply = worker->request(ACTION_METHOD, params, wait, context);
  // One that ended idle as the request went out never read it, so a new one may take it.
  if (!reply && worker->ended_idle()) {
    // The ended worker no longer counts as running, so this starts a new one. The second request
    // gets the full wait again.
    TRY(worker, slot->running_worker(address.command, context));
    reply = worker->request(ACTION_METHOD, params, wait, context);
  }
  return std::move(reply).prefixed(
      fmt::format("Browser worker request failed without retry for method '{}'", ACTION_METHOD));
}

void WorkerPool::cleanup_idle_browser_workers(const WorkerAddress& address, Duration timeout,
                                              const Context& context) {
  const auto slot = slot_for(address.partition);
  // Held to the end, so that no session opens between the question and the kill.
  auto place = slot->lock.join();
  if (!place.wait(context)) return;
  const auto stats = slot->stats(address.command, std::max(timeout, shortest_wait_), context);
  if (!stats) {
    log::warn("Failed to query browser worker stats for cleanup on partition '{}': {}",
              address.partition, stats.error());
  } else if (!stats->ok && stats->error) {
    log::warn("Browser worker stats request failed on partition '{}': {}: {}", address.partition,
              stats->error->code, stats->error->message);
  } else if (has_no_sessions(*stats)) {
    slot->stop_worker();
    log::debug("Removed idle browser worker partition '{}'", address.partition);
  }
}

void WorkerPool::end_partition(const std::string& partition) {
  std::shared_ptr<Slot> ended;  // Its worker stops after the lock, unless a request still holds it.
  const std::lock_guard lock(mutex_);
  if (const auto found = slots_.find(partition); found != slots_.end()) {
    ended = std::move(found->second);
    slots_.erase(found);
  }
}

std::shared_ptr<WorkerPool::Slot> WorkerPool::slot_for(const std::string& partition) {
  const std::lock_guard lock(mutex_);
  // The lookup adds an empty entry for a new partition, which is filled before mutex_ is released.
  // Two callers therefore cannot get different slots.
  auto& slot = slots_[partition];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

}  // namespace zelvane::browser
