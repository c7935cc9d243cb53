#pragma once

#include <concepts>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/fields.h"
#include "base/json_view.h"
#include "base/json_writer.h"

// Reads and writes typed values as JSON; base/fields.h shows how a record is declared.
//
// A record is read from an object (unknown keys skipped, a repeated or missing one refused) or,
// unless it declares `static constexpr bool OBJECT_ONLY = true`, from an array in field order.
// Values are never converted between kinds, and the first error ends the reading. A type with
// rules of its own has `static Result<T> read_json(JsonView)` or `void write_json(JsonWriter&)
// const`, which may call `read_fields` and `write_fields`; a foreign type specialises JsonCodec.
namespace zelvane::inline base {

template <class T>
Result<T> read_value(JsonView value) {
  return JsonCodec<T>::read(value);
}

template <class T>
Result<T> read_json_text(std::string_view text) {
  JsonDocument document;
  TRY(const JsonView root, document.parse(text));
  return read_value<T>(root);
}

template <class T>
std::string write_json_text(const T& value, JsonStyle style = JsonStyle::Compact) {
  return JsonWriter(style).value(value).take();
}

namespace record_detail {

struct FieldRule {
  std::string_view key;
  std::string_view other_key;
  bool needed_by_key;
  bool needed_by_position;
};

// The value of each field, in field order; missing where the source has none.
Result<std::vector<JsonView>> match_fields(JsonView source, std::span<const FieldRule> rules,
                                           std::string_view record, bool object_only);
// The index of the name given as a string, or as the only key of an object holding null.
Result<std::size_t> match_name(JsonView source, std::span<const std::string_view> names);

template <class T>
concept HasReader = requires(JsonView source) {
  T::read_json(source);
};

template <class T>
concept HasWriter = requires(const T& value, JsonWriter& out) {
  value.write_json(out);
};

template <class T>
concept ObjectOnly = T::OBJECT_ONLY;

}  // namespace record_detail

template <Record T>
Result<T> read_fields(JsonView source) {
  static constexpr auto RULES = std::apply(
      [](auto... each) {
        return std::array<record_detail::FieldRule, sizeof...(each)>{
            {{each.key, each.other_key, each.needed_by_key, each.needed_by_position}...}};
      },
      T::fields());
  TRY(const auto values,
      record_detail::match_fields(source, RULES, record_name<T>(), record_detail::ObjectOnly<T>));

  T record{};
  std::optional<Error> problem;
  auto next = values.begin();
  for_each_field<T>([&]<class Owner, class Value>(const Field<Owner, Value>& each) {
    const JsonView value = *next++;
    if (problem || !value.exists()) return;
    auto read = each.reader ? each.reader(value) : read_value<Value>(value);
    if (read) {
      record.*each.member = std::move(*read);
    } else {
      problem = std::move(read.error());
    }
  });
  if (problem) return fail(std::move(*problem));
  return record;
}

// Writes the members alone, inside an object that the caller opens and closes.
template <Record T>
void write_fields(JsonWriter& out, const T& record) {
  for_each_field<T>([&]<class Owner, class Value>(const Field<Owner, Value>& each) {
    const Value& value = record.*each.member;
    if constexpr (IS_OPTIONAL<Value>) {
      if (!value && !each.writes_null) return;
    }
    out.member(each.key, value);
  });
}

template <class T>
struct JsonCodec {
  static Result<T> read(JsonView source) {
    if constexpr (record_detail::HasReader<T>) {
      return T::read_json(source);
    } else {
      return read_fields<T>(source);
    }
  }
  static void write(JsonWriter& out, const T& value) {
    if constexpr (record_detail::HasWriter<T>) {
      value.write_json(out);
    } else {
      write_fields(out.begin_object(), value);
      out.end_object();
    }
  }
};

template <>
struct JsonCodec<std::string> {
  static Result<std::string> read(JsonView source);
};

template <>
struct JsonCodec<bool> {
  static Result<bool> read(JsonView source);
  static void write(JsonWriter& out, bool flag) { out.boolean(flag); }
};

template <>
struct JsonCodec<Json> {
  static Result<Json> read(JsonView source);
  static void write(JsonWriter& out, const Json& json) { out.tree(json); }
};

template <std::integral T>
struct JsonCodec<T> {
  static Result<T> read(JsonView source) {
    if (const auto n = source.uint64(); n && std::in_range<T>(*n)) return static_cast<T>(*n);
    if (const auto n = source.int64(); n && std::in_range<T>(*n)) return static_cast<T>(*n);
    const std::string expected =
        fmt::format("{}{}", std::is_signed_v<T> ? 'i' : 'u', sizeof(T) * 8);
    return source.type() == JsonType::Integer ? source.reject_value(expected)
                                              : source.reject_type(expected);
  }
  static void write(JsonWriter& out, T integer) {
    out.number(std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>{integer});
  }
};

template <std::floating_point T>
struct JsonCodec<T> {
  static Result<T> read(JsonView source) {
    if (const auto real = source.number()) return static_cast<T>(*real);
    return source.reject_type(fmt::format("f{}", sizeof(T) * 8));
  }
  static void write(JsonWriter& out, T real) { out.number(real); }
};

template <NamedEnum E>
struct JsonCodec<E> {
  static Result<E> read(JsonView source) {
    TRY(const std::size_t index, record_detail::match_name(source, enum_names(E{})));
    return static_cast<E>(index);
  }
  static void write(JsonWriter& out, E value) { out.string(name_of(value)); }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static Result<std::optional<T>> read(JsonView source) {
    std::optional<T> value;
    if (source.has_value()) {
      TRY(T present, read_value<T>(source));
      value.emplace(std::move(present));
    }
    return Result<std::optional<T>>(tl::in_place, std::move(value));
  }
  static void write(JsonWriter& out, const std::optional<T>& value) {
    if (value) {
      out.value(*value);
    } else {
      out.null();
    }
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static Result<std::vector<T>> read(JsonView source) {
    if (!source.is_array()) return source.reject_type("a sequence");
    std::vector<T> items;
    for (const JsonView element : source.elements()) {
      TRY(T item, read_value<T>(element));
      items.push_back(std::move(item));
    }
    return items;
  }
  static void write(JsonWriter& out, const std::vector<T>& items) {
    out.begin_array();
    for (const T& item : items) out.value(item);
    out.end_array();
  }
};

template <class T, class Less>
struct JsonCodec<std::map<std::string, T, Less>> {
  using Map = std::map<std::string, T, Less>;

  static Result<Map> read(JsonView source) {
    if (!source.is_object()) return source.reject_type("a map");
    Map items;
    for (const auto& [key, value] : source.members()) {
      TRY(T item, read_value<T>(value));
      items.insert_or_assign(std::string(key), std::move(item));
    }
    return items;
  }
  static void write(JsonWriter& out, const Map& items) {
    out.begin_object();
    for (const auto& [key, item] : items) out.member(key, item);
    out.end_object();
  }
};

}  // namespace zelvane::inline base
