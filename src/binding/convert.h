/*
 * Chooses a converter from the C++ type at compile time and builds the compound ones out of the
 * simple ones. from_js and to_js hand over to JsCodec; its forms for optionals, vectors and
 * records call them again for what they contain, so nested types are converted by recursion. The
 * first failure ends the conversion and travels back as a JsError, to which each record on the way
 * adds its name and key. Some types, such as enums, can only be written.
 */
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <vector>

#include "base/fields.h"
#include "binding/js.h"

// Converts between JavaScript values and the plain types of api/. A record is an object with the
// keys of its field list, in that order; an empty optional is null on its own and left out of a
// record. Another type joins in by specialising JsCodec.
namespace zelvane::binding {

// Left undefined here, so that using a type without a specialisation fails to compile.
template <class T>
struct JsCodec;

// `T` appears only in the result, so callers must name it.
template <class T>
JsResult<T> from_js(napi_env env, napi_value value) {
  return JsCodec<T>::from(env, value);
}

template <class T>
JsResult<napi_value> to_js(napi_env env, const T& value) {
  return JsCodec<T>::to(env, value);
}

JsResult<napi_value> make_object(napi_env env);
// `key` must end in a NUL, as a string literal does.
JsResult<void> set_property(napi_env env, napi_value object, std::string_view key,
                            napi_value value);
JsResult<napi_value> get_property(napi_env env, napi_value object, std::string_view key);
JsResult<std::uint32_t> array_length(napi_env env, napi_value array);

template <>
struct JsCodec<std::string_view> {
  static JsResult<napi_value> to(napi_env env, std::string_view text);
};

// Inherits `to` from the view's codec, and adds `from`, because a text read from JavaScript needs
// an owner.
template <>
struct JsCodec<std::string> : JsCodec<std::string_view> {
  static JsResult<std::string> from(napi_env env, napi_value value);
};

template <>
struct JsCodec<bool> {
  static JsResult<bool> from(napi_env env, napi_value value);
  static JsResult<napi_value> to(napi_env env, bool flag);
};

template <>
struct JsCodec<double> {
  static JsResult<double> from(napi_env env, napi_value value);
  static JsResult<napi_value> to(napi_env env, double number);
};

template <>
struct JsCodec<std::int64_t> {
  static JsResult<std::int64_t> from(napi_env env, napi_value value);
  static JsResult<napi_value> to(napi_env env, std::int64_t number);
};

template <>
struct JsCodec<std::uint32_t> {
  static JsResult<std::uint32_t> from(napi_env env, napi_value value);
  static JsResult<napi_value> to(napi_env env, std::uint32_t number);
};

// Serves the integers without a codec of their own; the full specialisations above, bool among
// them, take precedence. They go out as doubles, exact up to 2^53, and cannot be read.
template <std::integral T>
struct JsCodec<T> {
  static JsResult<napi_value> to(napi_env env, T number) {
    return to_js(env, static_cast<double>(number));
  }
};

// Goes out as whatever name_of gives for it. There is no `from`, so a record with an enum field
// cannot be read either.
template <NamedEnum E>
struct JsCodec<E> {
  static JsResult<napi_value> to(napi_env env, E value) { return to_js(env, name_of(value)); }
};

template <class T>
struct JsCodec<std::optional<T>> {
  static JsResult<std::optional<T>> from(napi_env env, napi_value value) {
    // Decided before `T` is asked, since its codec would refuse both.
    const napi_valuetype type = type_of(env, value);
    if (type == napi_undefined || type == napi_null) return std::nullopt;
    TRY(T present, from_js<T>(env, value));
    return present;
  }
  static JsResult<napi_value> to(napi_env env, const std::optional<T>& value) {
    return value ? to_js(env, *value) : null(env);
  }
};

template <class T>
struct JsCodec<std::vector<T>> {
  static JsResult<std::vector<T>> from(napi_env env, napi_value array) {
    // Read once, before the loop. A hole in the array reads as undefined, which an optional
    // element takes as empty and a string refuses.
    TRY(const std::uint32_t length, array_length(env, array));
    std::vector<T> items;
    for (std::uint32_t index = 0; index < length; ++index) {
      napi_value element = nullptr;
      TRY(check(napi_get_element(env, array, index, &element)));
      TRY(T item, from_js<T>(env, element));
      items.push_back(std::move(item));
    }
    return items;
  }
  static JsResult<napi_value> to(napi_env env, const std::vector<T>& items) {
    napi_value array = nullptr;
    TRY(check(napi_create_array_with_length(env, items.size(), &array)));
    for (std::uint32_t index = 0; index < items.size(); ++index) {
      TRY(napi_value element, to_js(env, items[index]));
      TRY(check(napi_set_element(env, array, index, element)));
    }
    return array;
  }
};

template <Record T>
struct JsCodec<T> {
  // Every field but an optional one is required. Null is a value of the wrong type.
  static JsResult<T> from(napi_env env, napi_value object) {
    T record{};
    // A return inside the lambda would leave only that one field, so the first failure is kept
    // here and the fields after it are skipped.
    JsResult<void> outcome;
    for_each_field<T>([&](const auto& each) {
      if (outcome) outcome = read_field(env, object, each.key, record.*each.member);
    });
    TRY(outcome);
    return record;
  }

  static JsResult<napi_value> to(napi_env env, const T& record) {
    TRY(napi_value object, make_object(env));
    JsResult<void> outcome;
    for_each_field<T>([&]<class Owner, class Value>(const Field<Owner, Value>& each) {
      // Must be decided at compile time by type: the test below on a plain bool would drop the
      // field whenever it is false. An empty optional is still written, as null, if its field has
      // `writes_null`.
      if constexpr (IS_OPTIONAL<Value>) {
        if (!(record.*each.member) && !each.writes_null) return;
      }
      if (outcome) outcome = write_field(env, object, each.key, record.*each.member);
    });
    TRY(outcome);
    return object;
  }

 private:
  // Nested records each append their part, innermost first: "Failed to convert JavaScript value of
  // type string into a number on Inner.port on Outer.server".
  static tl::unexpected<JsError> refuse_field(const JsError& error, std::string_view key) {
    return refuse(error.status, fmt::format("{} on {}.{}", error.message, record_name<T>(), key));
  }

  template <class Value>
  static JsResult<void> read_field(napi_env env, napi_value object, std::string_view key,
                                   Value& target) {
    const auto value = get_property(env, object, key);
    if (!value) return refuse_field(value.error(), key);
    // A key that is absent and one set to undefined look the same here. An optional field then
    // keeps the empty value from `T record{}`.
    if (type_of(env, *value) == napi_undefined) {
      if (IS_OPTIONAL<Value>) return {};
      return refuse(napi_invalid_arg, fmt::format("Missing field `{}`", key));
    }
    // Value itself, or what it holds if it is an optional.
    using Present = typename decltype(std::optional(target))::value_type;
    // Converts to what an optional holds, not to the optional itself, whose codec would accept
    // null as empty. So null is refused for an optional field too.
    auto converted = from_js<Present>(env, *value);
    if (!converted) return refuse_field(converted.error(), key);
    target = std::move(*converted);
    return {};
  }

  template <class Value>
  static JsResult<void> write_field(napi_env env, napi_value object, std::string_view key,
                                    const Value& source) {
    TRY(napi_value value, to_js(env, source));
    return set_property(env, object, key, value);
  }
};

}  // namespace zelvane::binding
