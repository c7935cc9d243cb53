/*
 * Turns the failures of the binding into JavaScript errors, and wraps a few small Node-API calls.
 * make_error is the centre: it passes on an exception that is already pending, or else builds an
 * Error whose code is the status name. return_or_throw throws the result, and a promise can be
 * rejected with it.
 */
#include "binding/js.h"

#include <array>

#include "base/secrets.h"

namespace zelvane::binding {
namespace {

// In the order of napi_status.
// clang-format off
constexpr auto STATUS_NAMES = std::to_array<std::string_view>({
    "Ok", "InvalidArg", "ObjectExpected", "StringExpected", "NameExpected", "FunctionExpected",
    "NumberExpected", "BooleanExpected", "ArrayExpected", "GenericFailure", "PendingException",
    "Cancelled", "EscapeCalledTwice", "HandleScopeMismatch", "CallbackScopeMismatch", "QueueFull",
    "Closing", "BigintExpected", "DateExpected", "ArrayBufferExpected",
    "DetachableArraybufferExpected", "WouldDeadlock", "NoExternalBuffersAllowed",
});
// clang-format on

std::string_view status_name(napi_status status) {
  // As an unsigned index, a negative status is also past the table and gives "Unknown". Status 9,
  // napi_generic_failure, gives "GenericFailure".
  const auto index = static_cast<std::size_t>(status);
  return index < STATUS_NAMES.size() ? STATUS_NAMES[index] : "Unknown";
}

napi_value string(napi_env env, std::string_view text) {
  napi_value value = nullptr;
  napi_create_string_utf8(env, text.data(), text.size(), &value);
  return value;
}

// Null if nothing is pending. Clearing matters, as napi_throw and many other calls refuse to run
// while an exception is pending.
napi_value take_pending_exception(napi_env env) {
  bool pending = false;
  napi_value exception = nullptr;
  napi_is_exception_pending(env, &pending);
  if (pending) napi_get_and_clear_last_exception(env, &exception);
  return exception;
}

}  // namespace

napi_value undefined(napi_env env) {
  napi_value value = nullptr;
  napi_get_undefined(env, &value);
  return value;
}

napi_value null(napi_env env) {
  napi_value value = nullptr;
  napi_get_null(env, &value);
  return value;
}

napi_valuetype type_of(napi_env env, napi_value value) {
  // Stays undefined if the call below fails.
  napi_valuetype type = napi_undefined;
  napi_typeof(env, value, &type);
  return type;
}

napi_value make_error(napi_env env, const JsError& error) {
  // What JavaScript code threw, say in a getter, wins over `error`, whose status and message are
  // then dropped.
  napi_value object = take_pending_exception(env);
  if (!object) {
    // Every failure of a call leaves the engine here, thrown or as a promise's rejection, and its
    // message may quote what a peer or the configuration wrote: a key, a server's token.
    napi_create_error(env, string(env, status_name(error.status)),
                      string(env, scrub_secrets(error.message)), &object);
  }
  return object;
}

napi_value return_or_throw(napi_env env, const JsResult<napi_value>& outcome) {
  if (outcome) return *outcome;
  napi_throw(env, make_error(env, outcome.error()));
  // Node-API raises the exception once the callback has returned, and ignores this value.
  return nullptr;
}

void report_uncaught_exception(napi_env env) {
  if (napi_value exception = take_pending_exception(env)) napi_fatal_exception(env, exception);
}

}  // namespace zelvane::binding
