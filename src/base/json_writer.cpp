/*
 * Builds JSON text by appending to one string, with commas and line breaks decided by two flags
 * and the depth. Every value, bracket and key passes through begin_value first, which settles what
 * separates it from the one before. Strings are copied in plain runs between escapes, and numbers
 * are formatted and then appended as raw text.
 */
#include "base/json_writer.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "base/utf8.h"

namespace zelvane::inline base {
namespace {

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Tests eight bytes at once: a subtraction borrows into the high bit of a byte that is too small.
bool any_needs_escape(std::uint64_t bytes) {
  constexpr std::uint64_t EACH = 0x0101'0101'0101'0101;
  const auto below = [](std::uint64_t word, std::uint64_t limit) {
    // For 0x0A and limit 0x20 the difference is 0xEA, whose high bit marks a hit; 'a' gives 0x41
    // and does not. Masking with ~word drops bytes from 0x80 up, such as 0xC3. A borrow can mark
    // the next byte wrongly, but only above a real hit, so the yes or no stays right.
    return (word - EACH * limit) & ~word & EACH * 0x80;
  };
  // The XOR turns the sought character into a zero byte, the one value below 1.
  return below(bytes, 0x20) | below(bytes ^ EACH * '"', 1) | below(bytes ^ EACH * '\\', 1);
}

// Finds how many leading bytes need no escape. With a quote at index 10 of 20 bytes, the first
// group of eight passes, the second stops the loop, and the byte loop walks from 8 to 10.
std::size_t plain_length(std::string_view text) {
  std::size_t length = 0;
  for (std::uint64_t bytes = 0; length + sizeof bytes <= text.size(); length += sizeof bytes) {
    // Copied because the text need not be aligned for a 64-bit load.
    std::memcpy(&bytes, text.data() + length, sizeof bytes);
    if (any_needs_escape(bytes)) break;
  }
  while (length < text.size() && !needs_escape(text[length])) ++length;
  return length;
}

void append_escape(std::string& out, char c) {
  constexpr std::string_view SHORT = "\n\"\\\t\r\b\f";
  // Pairs with SHORT by position, so both must change together.
  constexpr std::string_view LETTERS = "n\"\\trbf";
  if (const auto index = SHORT.find(c); index != std::string_view::npos) {
    out += '\\';
    out += LETTERS[index];
  } else {
    out += fmt::format("\\u{:04x}", static_cast<int>(c));
  }
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (;;) {
    const std::size_t plain = plain_length(text);
    out.append(text.substr(0, plain));
    // After a final escape the rest is empty, so 0 equals its size and the loop ends.
    if (plain == text.size()) break;
    append_escape(out, text[plain]);
    text.remove_prefix(plain + 1);
  }
  out += '"';
}

// 1 becomes "1.0", 1e+16 "1e16" and 1e-07 "1e-7".
template <class Real>
std::string real_text(Real real) {
  if (!std::isfinite(real)) return "null";
  const std::string text = fmt::format("{}", real);
  const std::size_t exponent = text.find('e');
  if (exponent != std::string::npos) {
    // stoi drops the plus sign and leading zeros: "+16" gives 16 and "-07" gives -7.
    return fmt::format("{}e{}", text.substr(0, exponent), std::stoi(text.substr(exponent + 1)));
  }
  return text.find('.') == std::string::npos ? text + ".0" : text;
}

}  // namespace

JsonWriter& JsonWriter::key(std::string_view name) {
  string(name);
  text_ += ':';
  if (style_ == JsonStyle::Pretty) text_ += ' ';
  // Set after string(), whose begin_value would otherwise take the name for a value and leave out
  // its comma.
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  begin_value();
  if (is_valid_utf8(text)) {
    append_quoted(text_, text);
  } else {
    append_quoted(text_, repair_utf8(std::string(text)));
  }
  return *this;
}

JsonWriter& JsonWriter::number(std::int64_t integer) {
  const fmt::format_int digits(integer);
  return raw({digits.data(), digits.size()});
}

JsonWriter& JsonWriter::number(std::uint64_t integer) {
  const fmt::format_int digits(integer);
  return raw({digits.data(), digits.size()});
}

JsonWriter& JsonWriter::number(double real) { return raw(real_text(real)); }

// Formatted as a float, not widened: 0.1f gives 0.1, where a double would show the digits of its
// rounding error.
JsonWriter& JsonWriter::number(float real) { return raw(real_text(real)); }

JsonWriter& JsonWriter::raw(std::string_view json_text) {
  begin_value();
  text_ += json_text;
  return *this;
}

JsonWriter& JsonWriter::open(char bracket) {
  begin_value();
  text_ += bracket;
  ++depth_;
  // Cleared after begin_value, which has just set it for the parent: the first item inside takes
  // no comma.
  needs_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
  // Lowered before the line break, so the bracket lines up with the line that opened it. An empty
  // container skips the break and stays as [] or {}.
  --depth_;
  if (needs_comma_) break_line();
  text_ += bracket;
  needs_comma_ = true;
  return *this;
}

void JsonWriter::begin_value() {
  // A value behind its key stays on the key's line; the exchange uses the flag up, so the next
  // item is separated normally.
  if (!std::exchange(after_key_, false)) {
    if (needs_comma_) text_ += ',';
    if (depth_ > 0) break_line();
  }
  needs_comma_ = true;
}

void JsonWriter::break_line() {
  if (style_ == JsonStyle::Pretty) text_.append(1, '\n').append(2 * depth_, ' ');
}

}  // namespace zelvane::inline base
