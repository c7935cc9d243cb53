/*
 * Loads the module into Node: fills `exports`, and throws the first failure as a JavaScript error.
 */
#include "binding/exports.h"
#include "binding/js_queue.h"
#include "binding/session_class.h"
#include "binding/subscription.h"

namespace zelvane::binding {
namespace {

// Touches no file and starts no thread.
JsResult<napi_value> initialize(napi_env env, napi_value exports) {
  // Comes first, since subscriptions find the queue through the environment.
  TRY(JsQueue::install(env));
  TRY(define_functions(env, exports));
  TRY(define_event_types(env, exports));
  TRY(define_session_class(env, exports));
  return exports;
}

}  // namespace
}  // namespace zelvane::binding

NAPI_MODULE_INIT() {
  return zelvane::binding::return_or_throw(env, zelvane::binding::initialize(env, exports));
}
