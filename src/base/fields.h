#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/json_fwd.h"
#include "base/result.h"

// A record is declared once. Its field list drives the reader and the writer of base/record.h and
// the conversion to and from JavaScript:
//
//   struct ServerConfig {
//     std::string command;
//     bool enabled = true;                 // An absent key leaves the initialiser's value.
//     std::optional<std::string> note;     // Absent or null; left out when written.
//
//     static constexpr std::string_view NAME = "ServerConfig";   // For messages; optional.
//     static constexpr auto fields() {
//       return std::tuple{field("command", &ServerConfig::command).required(),
//                         field("enabled", &ServerConfig::enabled).alias("on"),
//                         field("note", &ServerConfig::note)};
//     }
//   };
//
// An enumeration lists its names, in the order of its values, in a function beside it:
//
//   constexpr auto enum_names(Mode) { return std::to_array<std::string_view>({"plan", "build"}); }
namespace zelvane::inline base {

template <class Owner, class Value>
struct Field {
  using Reader = Result<Value> (*)(JsonView);

  std::string_view key;
  Value Owner::*member;
  std::string_view other_key;
  bool needed_by_key = false;
  bool needed_by_position = false;
  bool writes_null = false;
  Reader reader = nullptr;

  // Must be present in the object form and in the array form.
  constexpr Field required() const { return with(&Field::needed_by_key, true).required_in_array(); }
  // May be left out of an object, but an array must reach its position.
  constexpr Field required_in_array() const { return with(&Field::needed_by_position, true); }
  // Also read under this key.
  constexpr Field alias(std::string_view name) const { return with(&Field::other_key, name); }
  // An empty optional is written as null instead of being left out.
  constexpr Field null_when_absent() const { return with(&Field::writes_null, true); }
  // Read by `custom` instead of the type's own reader.
  constexpr Field read_with(Reader custom) const { return with(&Field::reader, custom); }

 private:
  template <class Option>
  constexpr Field with(Option Field::*option, Option setting) const {
    Field changed = *this;
    changed.*option = setting;
    return changed;
  }
};

template <class Owner, class Value>
constexpr Field<Owner, Value> field(std::string_view key, Value Owner::*member) {
  return {key, member};
}

template <class T>
concept Record = requires {
  T::fields();
};

template <Record T>
constexpr std::string_view record_name() {
  if constexpr (requires { T::NAME; }) {
    return T::NAME;
  } else {
    return "record";
  }
}

// Calls `visit` with each field of T, in order.
template <Record T, class Visitor>
void for_each_field(Visitor visit) {
  static constexpr auto FIELDS = T::fields();
  std::apply([&](const auto&... each) { (visit(each), ...); }, FIELDS);
}

template <class T>
inline constexpr bool IS_OPTIONAL = false;
template <class T>
inline constexpr bool IS_OPTIONAL<std::optional<T>> = true;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E value) {
  enum_names(value);
};

template <NamedEnum E>
constexpr std::string_view name_of(E value) {
  return enum_names(value)[static_cast<std::size_t>(value)];
}

template <NamedEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  const auto names = enum_names(E{});
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (names[index] == name) return static_cast<E>(index);
  }
  return std::nullopt;
}

}  // namespace zelvane::inline base
