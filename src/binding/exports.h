#pragma once

#include "binding/js.h"

namespace zelvane::binding {

// Puts the module's functions on `exports`.
JsResult<void> define_functions(napi_env env, napi_value exports);

}  // namespace zelvane::binding
