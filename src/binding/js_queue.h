#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/function.h"
#include "binding/js.h"

namespace zelvane::binding {

// The one way from other threads to the JavaScript thread of an environment. Events and promise
// results share it, so they arrive in the order they were posted. It is unbounded, is drained
// whole at each wake-up, and keeps the event loop alive only while someone holds it.
class JsQueue : public std::enable_shared_from_this<JsQueue> {
 public:
  using Task = UniqueFunction<void(napi_env)>;

  // Gives the environment its queue; once, when the module is loaded.
  static JsResult<void> install(napi_env env);
  static std::shared_ptr<JsQueue> of(napi_env env);

  // From any thread. The task runs in a handle scope, and an exception it leaves pending is
  // reported as uncaught. Once the environment has ended, tasks are dropped without being run.
  void post(Task task);

  // On the JavaScript thread: the process stays alive from a `hold` to its `release`.
  void hold(napi_env env);
  void release(napi_env env);

  // Requested when the environment ends, which cancels the calls it has left running.
  std::stop_token ended() const { return ended_.get_token(); }

 private:
  void drain(napi_env env);
  void close();

  std::stop_source ended_;
  std::size_t holds_ = 0;  // JavaScript thread only.

  std::mutex mutex_;
  napi_threadsafe_function waker_ = nullptr;  // Guarded by mutex_. Null once closed.
  std::vector<Task> tasks_;                   // Guarded by mutex_.
};

}  // namespace zelvane::binding
