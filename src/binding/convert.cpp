/*
 * Wraps the Node-API calls that read and create single values, and the object, property and array
 * steps on which the templates of the header build. Readers share get_scalar and writers share
 * create, so that a failure comes back as a JsError with a status and a message. Nothing is
 * coerced: a value of another type is refused.
 */
#include "binding/convert.h"

#include <array>

namespace zelvane::binding {
namespace {

// The message names the value's type only: the value itself may be a key.
tl::unexpected<JsError> refuse_value(napi_env env, napi_value value, napi_status status,
                                     std::string_view wanted) {
  // Indexed by napi_valuetype, so the order must stay that of the enum. A type beyond the table
  // makes at() throw instead of reading past the end.
  constexpr std::array TYPE_NAMES = {"undefined", "null",   "boolean",  "number",   "string",
                                     "symbol",    "object", "function", "external", "bigint"};
  return refuse(status, fmt::format("Failed to convert JavaScript value of type {} into {}",
                                    TYPE_NAMES.at(type_of(env, value)), wanted));
}

// Fits the getters that take only a value and an out pointer; `T` follows from the getter that is
// passed.
template <class T>
JsResult<T> get_scalar(napi_status (*get)(napi_env, napi_value, T*), napi_env env, napi_value value,
                       std::string_view wanted) {
  T scalar{};
  const napi_status status = get(env, value, &scalar);
  if (status != napi_ok) return refuse_value(env, value, status, wanted);
  return scalar;
}

// Relies on the shape these functions share: the environment first, the new value's address last,
// and `args` in between.
template <class Create, class... Args>
JsResult<napi_value> create(Create function, napi_env env, Args... args) {
  napi_value value = nullptr;
  TRY(check(function(env, args..., &value), "Failed to create a JavaScript value"));
  return value;
}

}  // namespace

JsResult<napi_value> make_object(napi_env env) {
  napi_value object = nullptr;
  TRY(check(napi_create_object(env, &object), "Failed to create napi object"));
  return object;
}

JsResult<void> set_property(napi_env env, napi_value object, std::string_view key,
                            napi_value value) {
  return check(napi_set_named_property(env, object, key.data(), value), "Failed to set a property");
}

JsResult<napi_value> get_property(napi_env env, napi_value object, std::string_view key) {
  // Asking null or undefined would leave a TypeError pending, which would hide our message.
  const napi_valuetype type = type_of(env, object);
  // For null and a key "name", the status is napi_object_expected and the message "Failed to get
  // property with field `name`".
  napi_value value = nullptr;
  const napi_status status = type == napi_undefined || type == napi_null
                                 ? napi_object_expected
                                 : napi_get_named_property(env, object, key.data(), &value);
  if (status == napi_ok) return value;
  return refuse(status, fmt::format("Failed to get property with field `{}`", key));
}

// Whatever status the call gave, the caller sees napi_invalid_arg. A plain object yields "Failed
// to convert JavaScript value of type object into an array".
JsResult<std::uint32_t> array_length(napi_env env, napi_value array) {
  std::uint32_t length = 0;
  if (napi_get_array_length(env, array, &length) == napi_ok) return length;
  return refuse_value(env, array, napi_invalid_arg, "an array");
}

// The length is passed along, so the text needs no NUL at its end and may contain one.
JsResult<napi_value> JsCodec<std::string_view>::to(napi_env env, std::string_view text) {
  return create(napi_create_string_utf8, env, text.data(), text.size());
}

JsResult<std::string> JsCodec<std::string>::from(napi_env env, napi_value value) {
  // The first call, without a buffer, only measures the UTF-8 bytes. The second is given one byte
  // more for the NUL that Node-API writes, which lands on the string's own terminator: "é" has
  // size 2 and a buffer of 3.
  std::size_t size = 0;
  const napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &size);
  if (status != napi_ok) return refuse_value(env, value, status, "a string");
  std::string text(size, '\0');
  TRY(check(napi_get_value_string_utf8(env, value, text.data(), size + 1, &size)));
  return text;
}

JsResult<bool> JsCodec<bool>::from(napi_env env, napi_value value) {
  return get_scalar(napi_get_value_bool, env, value, "a boolean");
}

JsResult<napi_value> JsCodec<bool>::to(napi_env env, bool flag) {
  return create(napi_get_boolean, env, flag);
}

JsResult<double> JsCodec<double>::from(napi_env env, napi_value value) {
  return get_scalar(napi_get_value_double, env, value, "a number");
}

JsResult<napi_value> JsCodec<double>::to(napi_env env, double number) {
  return create(napi_create_double, env, number);
}

// Fractions are cut off rather than refused, so 2.9 reads as 2, and NaN reads as 0.
JsResult<std::int64_t> JsCodec<std::int64_t>::from(napi_env env, napi_value value) {
  return get_scalar(napi_get_value_int64, env, value, "a number");
}

// A JavaScript number is a double, so integers are exact only up to 2^53: 9007199254740993 arrives
// as 9007199254740992.
JsResult<napi_value> JsCodec<std::int64_t>::to(napi_env env, std::int64_t number) {
  return create(napi_create_int64, env, number);
}

// A number out of range wraps modulo 2^32 instead of failing: -1 reads as 4294967295.
JsResult<std::uint32_t> JsCodec<std::uint32_t>::from(napi_env env, napi_value value) {
  return get_scalar(napi_get_value_uint32, env, value, "a number");
}

JsResult<napi_value> JsCodec<std::uint32_t>::to(napi_env env, std::uint32_t number) {
  return create(napi_create_uint32, env, number);
}

}  // namespace zelvane::binding
