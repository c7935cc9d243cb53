/*
 * Carries work from other threads to the JavaScript thread through a locked list and one
 * thread-safe function that wakes the drain. `install` must have succeeded before `of` is called,
 * because the queue is found through the environment's instance data. Closing clears the waker
 * under the same lock that `push` takes, so later entries are dropped.
 */
#include "binding/js_queue.h"

namespace zelvane::binding {

JsResult<void> JsQueue::install(napi_env env) {
  auto owner = std::make_unique<std::shared_ptr<JsQueue>>(std::make_shared<JsQueue>());
  JsQueue* queue = owner->get();

  napi_value name = nullptr;
  TRY(check(napi_create_string_utf8(env, "zelvane", NAPI_AUTO_LENGTH, &name)));
  // Node passes a null environment while the function is being torn down, when no JavaScript may
  // run.
  const auto wake = [](napi_env awake, napi_value, void* self, void*) {
    if (awake) static_cast<JsQueue*>(self)->drain(awake);
  };
  TRY(check(napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr,
                                            queue, wake, &queue->waker_)));
  TRY(check(napi_unref_threadsafe_function(env, queue->waker_)));

  // Hooks run newest first, so this one comes before the one that frees the function above.
  const auto close = [](void* self) { static_cast<JsQueue*>(self)->close(); };
  TRY(check(napi_add_env_cleanup_hook(env, close, queue)));
  const auto drop = [](napi_env, void* data, void*) {
    delete static_cast<std::shared_ptr<JsQueue>*>(data);
  };
  return check(napi_set_instance_data(env, owner.release(), drop, nullptr));
}

std::shared_ptr<JsQueue> JsQueue::of(napi_env env) {
  void* owner = nullptr;
  napi_get_instance_data(env, &owner);
  return *static_cast<std::shared_ptr<JsQueue>*>(owner);
}

void JsQueue::post(Task task) { push(std::move(task)); }

void JsQueue::post_event(EventSink sink, napi_ref dispatcher, session::CoreEvent&& event) {
  push(Delivery{sink, dispatcher, std::move(event)});
}

void JsQueue::push(Entry entry) {
  const std::lock_guard lock(mutex_);
  if (!waker_) return;
  entries_.push_back(std::move(entry));
  // Only the entry that makes the list non-empty wakes the thread: of three posted in a row, the
  // first does. `drain` empties the list, so the next post wakes it again.
  if (entries_.size() == 1) napi_call_threadsafe_function(waker_, nullptr, napi_tsfn_nonblocking);
}

void JsQueue::hold(napi_env env) {
  const std::lock_guard lock(mutex_);
  if (holds_++ == 0 && waker_) napi_ref_threadsafe_function(env, waker_);
}

void JsQueue::release(napi_env env) {
  const std::lock_guard lock(mutex_);
  if (--holds_ == 0 && waker_) napi_unref_threadsafe_function(env, waker_);
}

void JsQueue::drain(napi_env env) {
  {
    const std::lock_guard lock(mutex_);
    draining_.swap(entries_);
  }
  const ScopeExit clear([&] { draining_.clear(); });
  for (Entry& entry : draining_) {
    napi_handle_scope scope = nullptr;
    if (napi_open_handle_scope(env, &scope) != napi_ok) return;
    if (Task* task = std::get_if<Task>(&entry)) {
      // The task is moved out of its entry, so its captures are destroyed right after it has run,
      // not at the end of the batch.
      std::exchange(*task, {})(env);
    } else {
      const Delivery& delivery = std::get<Delivery>(entry);
      delivery.sink(env, delivery.dispatcher, delivery.event);
    }
    report_uncaught_exception(env);
    napi_close_handle_scope(env, scope);
  }
}

void JsQueue::close() {
  std::vector<Entry> dropped;  // Destroyed outside the lock, as a task's destructor may post.
  {
    const std::lock_guard lock(mutex_);
    waker_ = nullptr;
    dropped.swap(entries_);
  }
  // Outside the lock, since stop callbacks run inside this call and one that posts would deadlock.
  ended_.request_stop();
}

}  // namespace zelvane::binding
