#pragma once

#include <node_api.h>

#include <string>
#include <string_view>

#include "base/result.h"

// Failures on their way into JavaScript. Everything here is for the JavaScript thread.
namespace zelvane::binding {

// Becomes an Error whose `code` is the status's name, such as "StringExpected".
struct JsError {
  napi_status status = napi_generic_failure;
  std::string message;
};

template <class T>
using JsResult = tl::expected<T, JsError>;

inline tl::unexpected<JsError> refuse(napi_status status, std::string message) {
  return tl::unexpected(JsError{status, std::move(message)});
}

// The outcome of a Node-API call.
inline JsResult<void> check(napi_status status, std::string_view message = {}) {
  if (status == napi_ok) return {};
  return refuse(status, std::string(message));
}

napi_value undefined(napi_env env);
napi_value null(napi_env env);
napi_valuetype type_of(napi_env env, napi_value value);

// The Error object, its message scrubbed of secrets. An exception that a failed call left pending
// is taken instead.
napi_value make_error(napi_env env, const JsError& error);

// Turns the outcome of a native function into what its callback returns, throwing an error.
napi_value return_or_throw(napi_env env, const JsResult<napi_value>& outcome);

// Hands a pending exception to the host as an uncaught one.
void report_uncaught_exception(napi_env env);

}  // namespace zelvane::binding
