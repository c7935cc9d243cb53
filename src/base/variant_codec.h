#pragma once

#include <variant>

#include "base/record.h"

// Writes a std::variant as JSON. A record with `static constexpr std::string_view TAG` names
// itself in a leading member "type"; any other alternative is written as it would be alone.
namespace zelvane::inline base {

template <class T>
concept TaggedRecord = Record<T> && requires {
  T::TAG;
};

template <class... Alternatives>
struct JsonCodec<std::variant<Alternatives...>> {
  static void write(JsonWriter& out, const std::variant<Alternatives...>& value) {
    std::visit([&](const auto& alternative) { write_alternative(out, alternative); }, value);
  }

 private:
  template <class T>
  static void write_alternative(JsonWriter& out, const T& alternative) {
    if constexpr (TaggedRecord<T>) {
      write_fields(out.begin_object().member("type", T::TAG), alternative);
      out.end_object();
    } else {
      out.value(alternative);
    }
  }
};

}  // namespace zelvane::inline base
