#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "browser/worker.h"

namespace zelvane::browser {

// Where a request goes. An argument that is a relative path with a "/" is looked up from the folder
// of the engine's own binary upwards, so that a workspace cannot supply the script.
struct WorkerAddress {
  WorkerCommand command;
  std::string partition;
};

// One worker for each partition, started on demand and replaced when it has ended or its command
// line has changed. Thread-safe: the requests of one partition run one after another.
class WorkerPool {
 public:
  static WorkerPool& shared();

  // A shorter time-out than `shortest_wait` is raised to it.
  explicit WorkerPool(Duration shortest_wait = std::chrono::seconds(1))
      : shortest_wait_(shortest_wait) {}

  // Sends "browser.action". It is never sent twice, since a click may have had its effect.
  Result<RpcResponse> browser_worker_request(const WorkerAddress& address, const Json& params,
                                             Duration timeout, const Context& context);

  // Stops the partition's worker if it has no open session. Failures are only logged.
  void cleanup_idle_browser_workers(const WorkerAddress& address, Duration timeout,
                                    const Context& context);

  // Forgets the partition. Its worker stops now, or when a request that runs there has returned.
  void end_partition(const std::string& partition);

 private:
  class Slot;

  // A slot stays until its partition ends; without its worker it is a few bytes.
  std::shared_ptr<Slot> slot_for(const std::string& partition);

  const Duration shortest_wait_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;  // Guarded by mutex_.
};

}  // namespace zelvane::browser
