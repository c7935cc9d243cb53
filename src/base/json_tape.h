#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_view.h"

namespace zelvane::inline base {

// What stands behind a JsonDocument: the values and keys of a text as one flat list, in the order
// in which they start. Parsing again reuses the memory. Not thread-safe.
class JsonTape {
 public:
  struct Token {
    JsonType type = JsonType::Null;
    bool flag = false;       // A boolean's value; for an integer, that it is negative.
    std::uint32_t size = 0;  // A string's bytes, an array's elements, an object's members.
    union {
      std::uint64_t integer = 0;  // In two's complement.
      double real;
      const char* characters;
      std::size_t end;  // Of an array or object: the index of the first token after it.
    };
  };

  Result<void> parse(std::string_view text);

  const Token& at(std::size_t index) const { return tokens_[index]; }
  std::string_view string_at(std::size_t index) const {
    return {at(index).characters, at(index).size};
  }
  // The index that follows a value and all that is inside it.
  std::size_t after(std::size_t index) const {
    const JsonType type = at(index).type;
    return type == JsonType::Array || type == JsonType::Object ? at(index).end : index + 1;
  }

  // "`problem` at line 1 column 2".
  Failure fail_at_token(std::string_view problem, std::size_t index) const;

 private:
  Failure fail_at_offset(std::string_view problem, std::size_t offset) const;

  std::string source_;   // As given, for the positions in errors.
  std::string decoded_;  // A copy in which the strings are unescaped in place.
  std::vector<Token> tokens_;
};

}  // namespace zelvane::inline base
