/*
 * Carries a call's work to a pool thread and its outcome back to the JavaScript thread.
 * start_promise creates the promise, holds the queue and hands over the work; run_guarded turns
 * the work into a Settlement; settle posts that to the queue, where it is converted, settles the
 * promise and lets the queue go.
 */
#include "binding/call.h"

#include "base/text.h"
#include "base/thread_pool.h"
#include "binding/js_queue.h"

namespace zelvane::binding {
namespace {

using Work = UniqueFunction<Settlement(const Context&)>;

// Only stores the text. The error itself is made when the settlement runs, since a pool thread
// must not touch `napi_env`.
Settlement rejection(std::string message) {
  return [message = std::move(message)](napi_env) -> JsResult<napi_value> {
    return refuse(napi_generic_failure, message);
  };
}

// Takes the work by value, so that whatever it holds is let go before the promise settles.
Settlement run_guarded(Work work, const Context& context) {
  // An exception becomes a rejection here, so that settle is still reached and the promise does
  // not stay pending.
  try {
    return work(context);
  } catch (const std::exception& exception) {
    return rejection(exception.what());
  } catch (...) {
    return rejection("Panic in async function");
  }
}

void settle(JsQueue& queue, napi_deferred deferred, Settlement settlement) {
  queue.post([&queue, deferred, settlement = std::move(settlement)](napi_env env) {
    if (const auto value = settlement(env)) {
      napi_resolve_deferred(env, deferred, *value);
    } else {
      napi_reject_deferred(env, deferred, make_error(env, value.error()));
    }
    // Matches the hold in start_promise, whether the promise was resolved or rejected.
    queue.release(env);
  });
}

// "get_log_dir" for "getLogDir".
std::string native_name(std::string_view name) {
  // Each capital gets its own underscore, so "getURL" would become "get_u_r_l".
  std::string words;
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') words += '_';
    words += c;
  }
  return to_ascii_lower(words);
}

}  // namespace

Context call_context(napi_env env) {
  return Context(Environment::capture()).with_stop(JsQueue::of(env)->ended());
}

JsResult<napi_value> start_promise(napi_env env, Context context, Work work) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  TRY(check(napi_create_promise(env, &deferred, &promise), "Failed to create a promise"));

  const auto queue = JsQueue::of(env);
  queue->hold(env);
  const auto started = run_in_background(
      [queue, deferred, context = std::move(context), work = std::move(work)]() mutable {
        Settlement settlement = run_guarded(std::move(work), context);
        settle(*queue, deferred, std::move(settlement));
      });
  // With no background task to settle the promise, it is rejected from here, which also gives back
  // the hold taken above.
  if (!started) settle(*queue, deferred, rejection(started.error().message()));
  return promise;
}

JsResult<napi_value> make_function(napi_env env, const NamedFunction& function) {
  napi_value value = nullptr;
  const napi_status status = napi_create_function(env, function.name.data(), function.name.size(),
                                                  function.callback, nullptr, &value);
  if (status == napi_ok) return value;
  return refuse(status,
                fmt::format("Failed to register function `{}`", native_name(function.name)));
}

}  // namespace zelvane::binding
