#pragma once

#include <string_view>

#include "binding/js.h"
#include "session/events.h"

namespace zelvane::binding {

// A subscriber that has `callback(null, event)` called on the JavaScript thread. It keeps the
// process alive until it is destroyed, on any thread, and what it queued before is still delivered.
JsResult<session::Subscriber> make_subscriber(napi_env env, napi_value callback,
                                              std::string_view session_id);

// Puts the `CoreEventType` object on `exports`.
JsResult<void> define_event_types(napi_env env, napi_value exports);

}  // namespace zelvane::binding
