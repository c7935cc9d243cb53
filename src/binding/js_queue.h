#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <variant>
#include <vector>

#include "base/function.h"
#include "binding/js.h"
#include "session/events.h"

namespace zelvane::binding {

// The one way from other threads to the JavaScript thread of an environment. Events and promise
// results share it, so they arrive in the order they were posted. It is unbounded, is drained
// whole at each wake-up, and keeps the event loop alive only while someone holds it.
class JsQueue : public std::enable_shared_from_this<JsQueue> {
 public:
  using Task = UniqueFunction<void(napi_env)>;
  // Hands an event to the subscriber behind `dispatcher`, on the JavaScript thread.
  using EventSink = void (*)(napi_env env, napi_ref dispatcher, const session::CoreEvent& event);

  // Gives the environment its queue; once, when the module is loaded.
  static JsResult<void> install(napi_env env);
  static std::shared_ptr<JsQueue> of(napi_env env);

  // From any thread. The task runs in a handle scope, and an exception it leaves pending is
  // reported as uncaught. Once the environment has ended, tasks are dropped without being run.
  void post(Task task);
  // The same for an event, which travels as plain data: a turn posts thousands of them, and a
  // block allocated for each on the turn's thread and freed on this one makes the two threads
  // contend for one arena of the allocator.
  void post_event(EventSink sink, napi_ref dispatcher, session::CoreEvent&& event);

  // On the JavaScript thread: the process stays alive from a `hold` to its `release`.
  void hold(napi_env env);
  void release(napi_env env);

  // Requested when the environment ends, which cancels the calls it has left running.
  std::stop_token ended() const { return ended_.get_token(); }

 private:
  struct Delivery {
    EventSink sink;
    napi_ref dispatcher;
    session::CoreEvent event;
  };
  using Entry = std::variant<Task, Delivery>;

  void push(Entry entry);
  void drain(napi_env env);
  void close();

  std::stop_source ended_;
  std::size_t holds_ = 0;  // JavaScript thread only.

  std::mutex mutex_;
  napi_threadsafe_function waker_ = nullptr;  // Guarded by mutex_. Null once closed.
  std::vector<Entry> entries_;                // Guarded by mutex_.
  // What `drain` is running. It trades places with `entries_` and keeps its capacity, so that
  // posting allocates nothing once both have grown to the size of a batch.
  std::vector<Entry> draining_;  // JavaScript thread only.
};

}  // namespace zelvane::binding
