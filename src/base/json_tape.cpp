#include "base/json_tape.h"

// The reader looks at the bytes of a string and of white space sixteen at a time where SSE2 lets
// it, which is most of the time a document takes. Its aligned loads may read up to fifteen bytes
// past the text's end, so the copy that it reads keeps that much room behind its end.
#if defined(__SSE2__)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>

#include <algorithm>
#include <array>
#include <limits>

#include "base/text.h"
#include "base/utf8.h"

namespace zelvane::inline base {
namespace {

using Token = JsonTape::Token;

constexpr std::size_t MAX_DEPTH = 128;
constexpr std::string_view BLANKS = " \t\r\n";

// Lays the reader's events out as tokens. The method names are those the library calls.
// NOLINTBEGIN(readability-identifier-naming)
class Recorder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Recorder> {
 public:
  // Strings are validated one by one only with `check_strings`.
  Recorder(std::vector<Token>& tokens, bool check_strings)
      : tokens_(tokens), check_strings_(check_strings) {}

  bool Null() { return add({}); }
  bool Bool(bool flag) { return add({.type = JsonType::Boolean, .flag = flag}); }
  bool StartObject() { return open(JsonType::Object); }
  bool StartArray() { return open(JsonType::Array); }
  bool EndObject(std::uint32_t count) { return close(count); }
  bool EndArray(std::uint32_t count) { return close(count); }

  bool String(const char* characters, std::uint32_t size, bool) {
    if (check_strings_ && !is_valid_utf8({characters, size})) {
      return refuse("invalid unicode code point");
    }
    return add({.type = JsonType::String, .size = size, .characters = characters});
  }

  // An integer beyond 64 bits becomes a float.
  bool RawNumber(const char* characters, std::uint32_t size, bool) {
    const std::string_view text(characters, size);
    if (const auto count = parse_number<std::uint64_t>(text)) {
      return add({.type = JsonType::Integer, .integer = *count});
    }
    if (const auto negative = parse_number<std::int64_t>(text); negative && *negative < 0) {
      return add({JsonType::Integer, true, 0, {static_cast<std::uint64_t>(*negative)}});
    }
    const auto real = parse_number<double>(text);
    const bool too_small = contains_any(text, {"e-", "E-"});
    if (!real && !too_small) return refuse("number out of range");
    return add({.type = JsonType::Float, .real = real.value_or(0)});
  }

  // Why the recorder stopped the reader.
  std::string_view problem() const { return problem_; }

 private:
  bool add(Token token) {
    tokens_.push_back(token);
    return true;
  }

  bool refuse(std::string_view problem) {
    problem_ = problem;
    return false;
  }

  bool open(JsonType type) {
    if (depth_ + 1 == MAX_DEPTH) return refuse("recursion limit exceeded");
    open_[depth_++] = tokens_.size();
    return add({.type = type});
  }

  bool close(std::uint32_t count) {
    Token& container = tokens_[open_[--depth_]];
    container.size = count;
    container.end = tokens_.size();
    return true;
  }

  std::vector<Token>& tokens_;
  const bool check_strings_;
  std::array<std::size_t, MAX_DEPTH> open_;
  std::size_t depth_ = 0;
  std::string_view problem_;
};
// NOLINTEND(readability-identifier-naming)

// Whether the text holds what may begin an escape of a surrogate (a backslash, then "ud" or "uD"),
// looked for at each backslash: a JSON text of many lines holds one in every line, which is still
// fewer than a search for the whole of each needle compares.
bool has_surrogate_escape(std::string_view text) {
  for (std::size_t at = text.find('\\'); at != std::string_view::npos;
       at = text.find('\\', at + 1)) {
    const std::string_view next = text.substr(at + 1, 2);
    if (next == "ud" || next == "uD") return true;
  }
  return false;
}

// A half of a surrogate pair is the one escape that does not decode to valid UTF-8.
bool may_hold_broken_strings(std::string_view text) {
  return !is_valid_utf8(text) || has_surrogate_escape(text);
}

// `before` and `rest` are the text on either side of the place where the reader stopped.
std::string_view describe(rapidjson::ParseErrorCode code, std::string_view before,
                          std::string_view rest) {
  using namespace rapidjson;
  const bool closes = rest.starts_with('}') || rest.starts_with(']');
  const bool after_comma = before.substr(0, before.find_last_not_of(BLANKS) + 1).ends_with(',');
  switch (code) {
    case kParseErrorDocumentRootNotSingular:
      return "trailing characters";
    case kParseErrorObjectMissName:
      if (closes) return "trailing comma";
      return rest.empty() ? "EOF while parsing an object" : "key must be a string";
    case kParseErrorObjectMissColon:
      return rest.empty() ? "EOF while parsing an object" : "expected `:`";
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return rest.empty() ? "EOF while parsing an object" : "expected `,` or `}`";
    case kParseErrorArrayMissCommaOrSquareBracket:
      return rest.empty() ? "EOF while parsing a list" : "expected `,` or `]`";
    case kParseErrorStringMissQuotationMark:
    case kParseErrorStringInvalidEncoding:
    case kParseErrorStringEscapeInvalid:
    case kParseErrorStringUnicodeEscapeInvalidHex:
      if (rest.empty()) return "EOF while parsing a string";
      if (rest.starts_with('\\')) return "invalid escape";
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case kParseErrorStringUnicodeSurrogateInvalid:
      return "lone surrogate in hex escape";
    case kParseErrorNumberTooBig:
      return "number out of range";
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent:
      return "invalid number";
    default:
      if (closes && after_comma) return "trailing comma";
      return rest.empty() ? "EOF while parsing a value" : "expected value";
  }
}

std::size_t end_of_token(std::string_view text, std::size_t start) {
  if (text[start] == '{' || text[start] == '[') return start + 1;
  if (text[start] != '"') return text.find_first_of(" \t\r\n,]}", start);
  std::size_t at = start + 1;
  while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
  return at + 1;
}

}  // namespace

Result<void> JsonTape::parse(std::string_view text) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(ErrorKind::TooLarge, "document is too large");
  }
  source_ = text;
  // Room for the reader's last aligned load, behind the terminating NUL.
  constexpr std::size_t LOAD_SIZE = 16;
  decoded_.reserve(source_.size() + LOAD_SIZE);
  decoded_.assign(source_);
  tokens_.clear();

  constexpr unsigned FLAGS = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::InsituStringStream input(decoded_.data());
  Recorder recorder(tokens_, may_hold_broken_strings(source_));
  const rapidjson::ParseResult outcome = rapidjson::Reader().Parse<FLAGS>(input, recorder);

  if (!recorder.problem().empty()) return fail_at_token(recorder.problem(), tokens_.size());
  if (outcome.IsError()) {
    const std::string_view source = source_;
    const std::size_t offset = std::min(outcome.Offset(), source.size());
    return fail_at_offset(describe(outcome.Code(), source.substr(0, offset), source.substr(offset)),
                          offset);
  }
  // The reader takes a NUL for the end.
  if (input.Tell() < source_.size()) return fail_at_offset("trailing characters", input.Tell());
  return {};
}

// Tokens do not carry their offsets: only an error needs one, and it can afford the scan.
Failure JsonTape::fail_at_token(std::string_view problem, std::size_t index) const {
  constexpr std::string_view BETWEEN_TOKENS = " \t\r\n,:]}";
  std::size_t offset = source_.find_first_not_of(BETWEEN_TOKENS);
  for (; index > 0 && offset < source_.size(); --index) {
    offset = source_.find_first_not_of(BETWEEN_TOKENS, end_of_token(source_, offset));
  }
  return fail_at_offset(problem, offset);
}

Failure JsonTape::fail_at_offset(std::string_view problem, std::size_t offset) const {
  const auto read = std::string_view(source_).substr(0, std::min(offset, source_.size()) + 1);
  const std::size_t line_start = read.rfind('\n') + 1;
  return fail(ErrorKind::Malformed, "{} at line {} column {}", problem,
              std::ranges::count(read, '\n') + 1, read.size() - line_start);
}

}  // namespace zelvane::inline base
