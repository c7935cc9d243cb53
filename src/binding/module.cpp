#include "binding/exports.h"
#include "binding/js_queue.h"

namespace zelvane::binding {
namespace {

// Touches no file and starts no thread.
JsResult<napi_value> initialise(napi_env env, napi_value exports) {
  TRY(JsQueue::install(env));
  TRY(define_functions(env, exports));
  return exports;
}

}  // namespace
}  // namespace zelvane::binding

NAPI_MODULE_INIT() {
  return zelvane::binding::return_or_throw(env, zelvane::binding::initialise(env, exports));
}
