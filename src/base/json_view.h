#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelvane::inline base {

class JsonTape;
class JsonView;

// Parses JSON for reading in place, without building a tree. Reuse one document for a stream of
// texts and it stops allocating. Not thread-safe.
class JsonDocument {
 public:
  JsonDocument();
  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;
  ~JsonDocument();

  // Reads exactly one value, less than 128 levels deep. Its views, and the strings they give, last
  // until the next parse or the document's end; `text` need not. An error is of kind Malformed and
  // reads like "expected value at line 1 column 2": it never quotes the text, which may hold a key.
  Result<JsonView> parse(std::string_view text);
  // For lenient readers: a text that is not JSON gives a missing value.
  JsonView parse_or_missing(std::string_view text);

 private:
  std::unique_ptr<JsonTape> tape_;
};

enum class JsonType : std::uint8_t {
  Missing,
  Null,
  Boolean,
  Integer,
  Float,
  String,
  Array,
  Object
};

// A value inside a JsonDocument, or a missing one. Looking something up never fails, so a path
// can be followed without checks: `reply["choices"][0]["delta"]["content"].string()`.
class JsonView {
 public:
  struct Member;

  JsonView() = default;

  JsonType type() const;
  bool exists() const { return tape_ != nullptr; }
  bool is_null() const { return type() == JsonType::Null; }
  // Neither missing nor null.
  bool has_value() const { return exists() && !is_null(); }
  bool is_string() const { return type() == JsonType::String; }
  bool is_array() const { return type() == JsonType::Array; }
  bool is_object() const { return type() == JsonType::Object; }

  // Each gives nothing for another type. An integer must fit; `number` takes any number.
  std::optional<bool> boolean() const;
  std::optional<std::string_view> string() const;
  std::optional<std::int64_t> int64() const;
  std::optional<std::uint64_t> uint64() const;
  std::optional<double> number() const;
  // The string, or an empty one.
  std::string_view text() const { return string().value_or(std::string_view()); }

  // The last member of that name, and the element at that index. Both search from the start.
  JsonView operator[](std::string_view key) const;
  JsonView operator[](std::size_t index) const;
  // In document order, repeated keys included; empty for another type.
  std::vector<Member> members() const;
  std::vector<JsonView> elements() const;

  // Compact text, keys in byte order; "null" for a missing value.
  std::string dump() const;

  // A Malformed failure: `problem`, then this value's line and column.
  Failure reject(std::string_view problem) const;
  // Rejects with "invalid type: string, expected `expected`".
  Failure reject_type(std::string_view expected) const;
  // Likewise with "invalid value", for one of the right type that is out of range.
  Failure reject_value(std::string_view expected) const;

 private:
  friend class JsonDocument;

  JsonView(const JsonTape* tape, std::size_t index) : tape_(tape), index_(index) {}

  const JsonTape* tape_ = nullptr;
  std::size_t index_ = 0;
};

struct JsonView::Member {
  std::string_view key;
  JsonView value;
};

// For a value that should be a string but need not be: its content, or else its compact JSON.
std::string text_or_json(JsonView value);

}  // namespace zelvane::inline base
