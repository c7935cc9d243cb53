#pragma once

#include "binding/js.h"

namespace zelvane::binding {

// Puts the class `Session` on `exports`.
JsResult<void> define_session_class(napi_env env, napi_value exports);

}  // namespace zelvane::binding
