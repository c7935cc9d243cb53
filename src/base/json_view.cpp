/*
 * Gives typed, read-only access to parsed JSON by walking the tape's flat token list instead of a
 * tree. A document owns the tape, and a view is just a pointer to it plus a token index, so
 * lookups hand out further indexes into the same list. Reading comes after a parse, and the next
 * parse refills the tape under the older views. Writing a value back out goes through JsonWriter,
 * while rejections ask the tape for the position of the view's token.
 */
#include "base/json_view.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/json_tape.h"
#include "base/json_writer.h"

namespace zelvane::inline base {
namespace {

void write_sorted(JsonWriter& out, JsonView value);

// The stable sort keeps repeated keys in document order, so the last of a run is the one that
// lookup by key would find, and it alone is written: {"b":1,"a":2,"a":3} gives {"a":3,"b":1}.
void write_sorted_object(JsonWriter& out, JsonView object) {
  auto members = object.members();
  std::ranges::stable_sort(members, {}, &JsonView::Member::key);
  out.begin_object();
  for (auto member = members.begin(); member != members.end(); ++member) {
    // The end test has to come first, as the last member has no neighbour to compare with.
    const bool overridden = member + 1 != members.end() && member[1].key == member->key;
    if (!overridden) write_sorted(out.key(member->key), member->value);
  }
  out.end_object();
}

// The order of the number cases matters. Unsigned comes first and takes zero and up, including
// values too large for int64, which leaves the negative ones to the signed case. The floating
// point case is last because number() accepts integers too and would turn 5 into 5.0. Recursion is
// bounded by the depth limit of the parse.
void write_sorted(JsonWriter& out, JsonView value) {
  if (value.is_object()) {
    write_sorted_object(out, value);
  } else if (value.is_array()) {
    out.begin_array();
    for (const JsonView item : value.elements()) write_sorted(out, item);
    out.end_array();
  } else if (const auto text = value.string()) {
    out.string(*text);
  } else if (const auto flag = value.boolean()) {
    out.boolean(*flag);
  } else if (const auto count = value.uint64()) {
    out.number(*count);
  } else if (const auto integer = value.int64()) {
    out.number(*integer);
  } else if (const auto real = value.number()) {
    out.number(*real);
  } else {
    out.null();
  }
}

// "integer `-1`". A string or a long number is named by its kind alone, as it may be a key.
std::string describe(JsonView value) {
  constexpr std::size_t LONGEST_SHOWN = 10;
  // Indexed by the value of JsonType, so the names must stay in the order of that enum.
  constexpr std::array KINDS = {"nothing",        "null",   "boolean",  "integer",
                                "floating point", "string", "sequence", "map"};
  const char* kind = KINDS[static_cast<std::size_t>(value.type())];
  // Tests whether there is a boolean or number, not what it is: false and 0 are shown as well.
  if (!value.boolean() && !value.number()) return kind;
  const std::string text = value.dump();
  // Ten characters still fit: -123456789 is shown, while -1234567890 gives just "integer".
  return text.size() > LONGEST_SHOWN ? kind : fmt::format("{} `{}`", kind, text);
}

}  // namespace

// These are defined here because the header only declares JsonTape, and the unique_ptr needs the
// complete type to destroy it.
JsonDocument::JsonDocument() = default;
// The tape stays at its address when the document moves, so existing views remain usable for as
// long as the new owner keeps it.
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

Result<JsonView> JsonDocument::parse(std::string_view text) {
  if (!tape_) tape_ = std::make_unique<JsonTape>();
  TRY(tape_->parse(text));
  // Tokens lie in the order in which values start, so the root is token 0.
  return JsonView(tape_.get(), 0);
}

JsonView JsonDocument::parse_or_missing(std::string_view text) {
  return parse(text).value_or(JsonView());
}

// A missing view has no tape. The accessors check the type through here before they touch a token,
// which is what makes chained lookups work on missing values.
JsonType JsonView::type() const { return exists() ? tape_->at(index_).type : JsonType::Missing; }

std::optional<bool> JsonView::boolean() const {
  if (type() != JsonType::Boolean) return std::nullopt;
  return tape_->at(index_).flag;
}

std::optional<std::string_view> JsonView::string() const {
  if (!is_string()) return std::nullopt;
  return tape_->string_at(index_);
}

std::optional<std::int64_t> JsonView::int64() const {
  if (type() != JsonType::Integer) return std::nullopt;
  const JsonTape::Token& token = tape_->at(index_);
  // Integers are kept as 64 bits plus a sign flag. Without the flag, anything above
  // 9223372036854775807 does not fit; with it, the cast restores the negative value, as
  // 18446744073709551615 becomes -1.
  if (!token.flag && !std::in_range<std::int64_t>(token.integer)) return std::nullopt;
  return static_cast<std::int64_t>(token.integer);
}

std::optional<std::uint64_t> JsonView::uint64() const {
  if (type() != JsonType::Integer || tape_->at(index_).flag) return std::nullopt;
  return tape_->at(index_).integer;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 gives 9007199254740992.
std::optional<double> JsonView::number() const {
  if (type() == JsonType::Float) return tape_->at(index_).real;
  if (const auto count = uint64()) return static_cast<double>(*count);
  if (const auto integer = int64()) return static_cast<double>(*integer);
  return std::nullopt;
}

JsonView JsonView::operator[](std::string_view key) const {
  JsonView found;
  if (!is_object()) return found;
  // A key's value is the token right after it, and after() jumps over everything inside that
  // value. In {"a":[1,2],"b":3} the key "a" is token 1 and its array token 2, whose end is 5, the
  // key "b". The loop goes on after a match so that the last repeated key wins.
  for (std::size_t at = index_ + 1; at < tape_->after(index_); at = tape_->after(at + 1)) {
    if (tape_->string_at(at) == key) found = JsonView(tape_, at + 1);
  }
  return found;
}

JsonView JsonView::operator[](std::size_t index) const {
  if (!is_array()) return {};
  for (std::size_t at = index_ + 1; at < tape_->after(index_); at = tape_->after(at)) {
    // Counts down once per element, so 0 matches the first one.
    if (index-- == 0) return {tape_, at};
  }
  return {};
}

std::vector<JsonView::Member> JsonView::members() const {
  std::vector<Member> members;
  if (!is_object()) return members;
  members.reserve(tape_->at(index_).size);
  for (std::size_t at = index_ + 1; at < tape_->after(index_); at = tape_->after(at + 1)) {
    members.push_back({tape_->string_at(at), JsonView(tape_, at + 1)});
  }
  return members;
}

std::vector<JsonView> JsonView::elements() const {
  std::vector<JsonView> elements;
  if (!is_array()) return elements;
  elements.reserve(tape_->at(index_).size);
  // One pass over the list; calling operator[] for each index would walk from the start every
  // time.
  for (std::size_t at = index_ + 1; at < tape_->after(index_); at = tape_->after(at)) {
    elements.push_back(JsonView(tape_, at));
  }
  return elements;
}

std::string JsonView::dump() const {
  JsonWriter out;
  write_sorted(out, *this);
  return out.take();
}

Failure JsonView::reject(std::string_view problem) const {
  // A missing value has no place in the text, so the message goes out without line and column.
  if (!exists()) return fail(ErrorKind::Malformed, "{}", problem);
  return tape_->fail_at_token(problem, index_);
}

Failure JsonView::reject_type(std::string_view expected) const {
  return reject(fmt::format("invalid type: {}, expected {}", describe(*this), expected));
}

Failure JsonView::reject_value(std::string_view expected) const {
  return reject(fmt::format("invalid value: {}, expected {}", describe(*this), expected));
}

std::string text_or_json(JsonView value) {
  return value.is_string() ? std::string(value.text()) : value.dump();
}

}  // namespace zelvane::inline base
