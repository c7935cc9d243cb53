#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_fwd.h"

namespace zelvane::inline base {

// How a type is read from and written as JSON; base/record.h has the definitions.
template <class T>
struct JsonCodec;

enum class JsonStyle { Compact, Pretty };

// Writes JSON text directly, members in the order they are given. Broken UTF-8 is repaired and a
// number that is not finite becomes null, so the text is always valid.
class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style = JsonStyle::Compact) : style_(style) {}

  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
  JsonWriter& end_array() { return close(']'); }
  JsonWriter& key(std::string_view name);

  JsonWriter& null() { return raw("null"); }
  JsonWriter& boolean(bool flag) { return raw(flag ? "true" : "false"); }
  JsonWriter& string(std::string_view text);
  JsonWriter& number(std::int64_t integer);
  JsonWriter& number(std::uint64_t integer);
  // The shortest text that reads back the same; a whole number keeps its ".0".
  JsonWriter& number(double real);
  JsonWriter& number(float real);
  JsonWriter& tree(const Json& json);
  // A value that is JSON text already.
  JsonWriter& raw(std::string_view json_text);

  // Anything base/record.h knows: text, numbers, optionals, lists, maps, enums, records, Json.
  template <class T>
  JsonWriter& value(const T& item) {
    if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, Json>) {
      string(item);
    } else {
      JsonCodec<T>::write(*this, item);
    }
    return *this;
  }

  template <class T>
  JsonWriter& member(std::string_view name, const T& item) {
    return key(name).value(item);
  }

  void reserve(std::size_t bytes) { text_.reserve(bytes); }
  std::string take() { return std::move(text_); }

 private:
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);
  void begin_value();
  void break_line();

  JsonStyle style_;
  std::string text_;
  std::size_t depth_ = 0;
  bool needs_comma_ = false;
  bool after_key_ = false;
};

}  // namespace zelvane::inline base
