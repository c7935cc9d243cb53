/*
 * Explains why a JSON text was refused, or rewrites it if the library accepts it. `diagnose_json`
 * feeds the text to the library's SAX parser, whose events Rewriter copies into a JsonWriter while
 * counting values and keys. A syntax error brings its own offset; a stop at the depth limit has
 * only that count, which `offset_of_json_value` turns into an offset. `fail_in_json` then converts
 * the offset to a line and column.
 */
#include "base/json_syntax.h"

#include <algorithm>
#include <array>

#include "base/json.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace zelvane::inline base {
namespace {

struct Wording {
  std::string_view sign;  // A part of the library's message, which itself quotes the input.
  std::string_view problem;
};

// The first matching sign wins, so narrow ones must precede those they contain: "parsing object
// key" before "parsing object", and "control character" before "invalid string". The first entry
// is matched separately, by the end of the message.
constexpr auto WORDINGS = std::to_array<Wording>({
    {"expected end of input", "trailing characters"},
    {"missing closing quote", "EOF while parsing a string"},
    {"array - unexpected end of input", "EOF while parsing a list"},
    {"value - unexpected end of input", "EOF while parsing a value"},
    {"unexpected end of input", "EOF while parsing an object"},
    {"control character", "control character (\\u0000-\\u001F) found while parsing a string"},
    {"ill-formed UTF-8", "invalid unicode code point"},
    {"surrogate", "lone surrogate in hex escape"},
    {"invalid string", "invalid escape"},
    {"invalid number", "invalid number"},
    {"number overflow", "number out of range"},
    {"object key - unexpected '}'", "trailing comma"},
    {"value - unexpected ']'", "trailing comma"},
    {"parsing object key", "key must be a string"},
    {"parsing object separator", "expected `:`"},
    {"parsing object", "expected `,` or `}`"},
    {"parsing array", "expected `,` or `]`"},
});

std::string_view reword(std::string_view message) {
  if (message.ends_with("; expected end of input")) return WORDINGS.front().problem;
  // Drops the quoted input, whose own words could otherwise match a sign. This has to follow the
  // check above, which needs the end of the message.
  message = message.substr(0, message.find("; last read"));
  for (const auto& [sign, problem] : std::span(WORDINGS).subspan(1)) {
    if (contains(message, sign)) return problem;
  }
  return "expected value";
}

// Copies a document token by token, and notes the first problem.
class Rewriter final : public Json::json_sax_t {
 public:
  explicit Rewriter(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return wrote(out.null()); }
  bool boolean(bool flag) override { return wrote(out.boolean(flag)); }
  bool number_integer(std::int64_t integer) override { return wrote(out.number(integer)); }
  bool number_unsigned(std::uint64_t integer) override { return wrote(out.number(integer)); }
  // Integers beyond 64 bits arrive here as doubles, which is how they become floats in the copy.
  bool number_float(double real, const std::string&) override { return wrote(out.number(real)); }
  bool string(std::string& text) override { return wrote(out.string(text)); }
  bool binary(binary_t&) override { return false; }
  bool key(std::string& name) override { return wrote(out.key(name)); }
  bool start_object(std::size_t) override { return enter() && wrote(out.begin_object()); }
  bool start_array(std::size_t) override { return enter() && wrote(out.begin_array()); }
  bool end_object() override { return leave(out.end_object()); }
  bool end_array() override { return leave(out.end_array()); }

  bool parse_error(std::size_t position, const std::string&,
                   const Json::exception& error) override {
    problem = reword(error.what());
    // The library counts the bytes read, so the last one is at `position` - 1; a position of 0
    // stays 0.
    offset = std::max<std::size_t>(position, 1) - 1;
    return false;
  }

  JsonWriter out;
  // Stands unless `parse_error` replaces it, since a refused `enter` stops the parser without an
  // error event.
  std::string_view problem = "recursion limit exceeded";
  std::optional<std::size_t> offset;
  // Counts values and keys already written, and so is also the number of the next one. Closing
  // brackets do not count.
  std::size_t values = 0;

 private:
  bool wrote(JsonWriter&) { return ++values; }
  // With a limit of 2, "[[1]]" stops at the second bracket: the depth reaches 2 while `values` is
  // still 1, the number of that bracket.
  bool enter() { return ++depth_ < max_depth_; }
  // Yields the depth before the decrement, at least 1 for a matched bracket, so parsing goes on.
  bool leave(JsonWriter&) { return depth_--; }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
};

std::size_t end_of_token(std::string_view text, std::size_t start) {
  if (text[start] == '{' || text[start] == '[') return start + 1;
  if (text[start] != '"') return text.find_first_of(" \t\r\n,]}", start);
  // A backslash is skipped together with the character after it, so an escaped quote does not end
  // the string.
  std::size_t at = start + 1;
  while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
  return at + 1;
}

}  // namespace

Result<std::string> diagnose_json(std::string_view text, std::size_t max_depth) {
  // The library would skip a byte order mark and take a NUL for the end.
  if (text.starts_with('\xEF')) return fail_in_json("expected value", text, 0);
  // One byte replaces one byte, so offsets found in the copy also hold for `text`.
  const std::string without_nul = replace_all(text, std::string_view("\0", 1), "\x01");

  Rewriter rewriter(max_depth);
  if (Json::sax_parse(without_nul, &rewriter)) return rewriter.out.take();
  return fail_in_json(
      rewriter.problem, text,
      rewriter.offset ? *rewriter.offset : offset_of_json_value(text, rewriter.values));
}

std::size_t offset_of_json_value(std::string_view text, std::size_t number) {
  // Opening brackets are absent because they start a value. In {"a":[1,2]} the numbers 0 to 4 fall
  // on offsets 0, 1, 5, 6 and 8.
  constexpr std::string_view BETWEEN_VALUES = " \t\r\n,:]}";
  std::size_t at = text.find_first_not_of(BETWEEN_VALUES);
  for (; number > 0 && at < text.size(); --number) {
    at = text.find_first_not_of(BETWEEN_VALUES, end_of_token(text, at));
  }
  return at;
}

Failure fail_in_json(std::string_view problem, std::string_view text, std::size_t offset) {
  const std::string_view read = text.substr(0, std::min(offset, text.size()) + 1);
  // Without a line feed `rfind` gives npos, and adding 1 wraps it to 0, the start of the text.
  const std::size_t line_start = read.rfind('\n') + 1;
  return fail(ErrorKind::Malformed, "{} at line {} column {}", problem,
              std::ranges::count(read, '\n') + 1, read.size() - line_start);
}

}  // namespace zelvane::inline base
