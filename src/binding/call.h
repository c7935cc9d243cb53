#pragma once

#include <array>
#include <exception>
#include <tuple>
#include <type_traits>

#include "api/job.h"
#include "binding/convert.h"

// Makes a JavaScript function of a plain function of api/, going by its signature alone.
//
// Parameters are converted from the arguments, in order, by value or const reference; a
// `const Context&` comes last and takes no argument. The result may be a value, void, a Result of
// either, or an api::Job, which makes the call asynchronous. A failed conversion is thrown at
// once, also by an asynchronous call; a failed Result is thrown or rejected as "GenericFailure".
namespace zelvane::binding {

// Runs before the function, on the same thread.
using Prologue = void (*)(const Context&);

// The context of a call made now: the current variables, cancelled when the environment ends.
Context call_context(napi_env env);

// A job's outcome, still to be converted on the JavaScript thread.
using Settlement = UniqueFunction<JsResult<napi_value>(napi_env)>;
// Runs `work` on the pool, and returns the promise that its outcome settles.
JsResult<napi_value> start_promise(napi_env env, Context context,
                                   UniqueFunction<Settlement(const Context&)> work);

namespace call_detail {

template <class T>
JsResult<napi_value> deliver(napi_env env, const Context&, T value) {
  return to_js(env, value);
}

template <class T>
JsResult<napi_value> deliver(napi_env env, const Context&, Result<T> result) {
  if (!result) return refuse(napi_generic_failure, result.error().message());
  if constexpr (std::is_void_v<T>) {
    return undefined(env);
  } else {
    return to_js(env, *result);
  }
}

template <class T>
JsResult<napi_value> deliver(napi_env env, const Context& context, api::Job<T> job) {
  return start_promise(env, context, [job = std::move(job)](const Context& own) -> Settlement {
    return [own, result = job.run(own)](napi_env settling) mutable {
      return deliver(settling, own, std::move(result));
    };
  });
}

template <class T>
using Stored = std::remove_cvref_t<T>;

template <class T>
JsResult<T> argument(napi_env env, napi_value value, const Context& context) {
  if constexpr (std::is_same_v<T, Context>) {
    return context;
  } else {
    return from_js<T>(env, value);
  }
}

template <class First, class... Rest>
JsResult<std::tuple<First, Rest...>> arguments(napi_env env, const napi_value* values,
                                               const Context& context) {
  TRY(First first, argument<First>(env, *values, context));
  if constexpr (sizeof...(Rest) == 0) {
    return std::tuple<First>(std::move(first));
  } else {
    TRY(auto rest, arguments<Rest...>(env, values + 1, context));
    return std::tuple_cat(std::tuple<First>(std::move(first)), std::move(rest));
  }
}

// With `takes_this`, the first parameter is converted from `this`.
template <class R, class... Parameters>
JsResult<std::tuple<Stored<Parameters>...>> read_arguments(R (*)(Parameters...), napi_env env,
                                                           napi_callback_info info, bool takes_this,
                                                           const Context& context) {
  std::array<napi_value, sizeof...(Parameters) + 1> values{};
  std::size_t count = sizeof...(Parameters);
  TRY(check(napi_get_cb_info(env, info, &count, values.data() + 1, values.data(), nullptr)));
  if constexpr (sizeof...(Parameters) == 0) {
    return std::tuple();
  } else {
    return arguments<Stored<Parameters>...>(env, values.data() + (takes_this ? 0 : 1), context);
  }
}

template <auto FUNCTION, Prologue PROLOGUE, class Arguments>
auto invoke(Arguments arguments, const Context& context) {
  if constexpr (PROLOGUE != nullptr) PROLOGUE(context);
  if constexpr (std::is_void_v<decltype(std::apply(FUNCTION, std::move(arguments)))>) {
    std::apply(FUNCTION, std::move(arguments));
    return Result<void>();
  } else {
    return std::apply(FUNCTION, std::move(arguments));
  }
}

template <auto FUNCTION, Prologue PROLOGUE, bool TAKES_THIS, bool ON_POOL>
JsResult<napi_value> call(napi_env env, napi_callback_info info) {
  const Context context = call_context(env);
  TRY(auto arguments, read_arguments(FUNCTION, env, info, TAKES_THIS, context));
  auto body = [arguments = std::move(arguments)](const Context& own) mutable {
    return invoke<FUNCTION, PROLOGUE>(std::move(arguments), own);
  };
  if constexpr (ON_POOL) {
    using Value = typename decltype(body(context))::value_type;
    return deliver(env, context, api::Job<Value>(std::move(body)));
  } else {
    return deliver(env, context, body(context));
  }
}

template <auto FUNCTION, Prologue PROLOGUE, bool TAKES_THIS, bool ON_POOL>
napi_value callback(napi_env env, napi_callback_info info) {
  try {
    return return_or_throw(env, call<FUNCTION, PROLOGUE, TAKES_THIS, ON_POOL>(env, info));
  } catch (const std::exception& exception) {
    return return_or_throw(env, refuse(napi_generic_failure, exception.what()));
  }
}

}  // namespace call_detail

// Runs on the JavaScript thread.
template <auto FUNCTION, Prologue PROLOGUE = nullptr>
inline constexpr napi_callback DIRECT = call_detail::callback<FUNCTION, PROLOGUE, false, false>;

// Runs wholly on the pool, and returns a promise. The function must return a Result.
template <auto FUNCTION, Prologue PROLOGUE = nullptr>
inline constexpr napi_callback POOLED = call_detail::callback<FUNCTION, PROLOGUE, false, true>;

// Runs on the JavaScript thread, with `this` as its first argument.
template <auto FUNCTION>
inline constexpr napi_callback METHOD = call_detail::callback<FUNCTION, nullptr, true, false>;

// A row of a table of exports or methods.
struct NamedFunction {
  std::string_view name;
  napi_callback callback;
};

JsResult<napi_value> make_function(napi_env env, const NamedFunction& function);

}  // namespace zelvane::binding
