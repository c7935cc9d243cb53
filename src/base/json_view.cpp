#include "base/json_view.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>

#include "base/json_syntax.h"
#include "base/json_writer.h"

namespace zelvane::inline base {

using simdjson::dom::element;
using simdjson::dom::element_type;

struct JsonDocument::State {
  simdjson::dom::parser parser;
  std::string text;  // Padded with blanks, as the parser reads in blocks.
  JsonView root;
};

struct JsonViewAccess {
  static JsonView view(const JsonDocument::State* document, element value) {
    JsonView view;
    view.document_ = document;
    view.element_ = std::bit_cast<decltype(view.element_)>(value);
    return view;
  }

  static element unwrap(JsonView view) { return std::bit_cast<element>(view.element_); }

  template <class T>
  static std::optional<T> get(JsonView view) {
    T value{};
    if (!view.exists() || unwrap(view).get(value) != simdjson::SUCCESS) return std::nullopt;
    return value;
  }

  static bool load(JsonDocument::State& state, std::string_view text) {
    state.text.assign(text).append(simdjson::SIMDJSON_PADDING, ' ');
    element root;
    if (state.parser.max_depth() != JsonDocument::MAX_DEPTH &&
        state.parser.allocate(text.size(), JsonDocument::MAX_DEPTH) != simdjson::SUCCESS) {
      return false;
    }
    if (state.parser.parse(state.text.data(), text.size(), false).get(root) != simdjson::SUCCESS) {
      return false;
    }
    state.root = view(&state, root);
    return true;
  }

  // Adds to `count` the values and keys that start before `target`; true once that is reached.
  static bool count_until(JsonView from, JsonView target, std::size_t& count) {
    if (from.element_ == target.element_) return true;
    ++count;
    const auto reaches = [&](JsonView inner) { return count_until(inner, target, count); };
    return std::ranges::any_of(from.elements(), reaches) ||
           std::ranges::any_of(from.members(), [&](const JsonView::Member& member) {
             ++count;
             return reaches(member.value);
           });
  }
};

namespace {

using Access = JsonViewAccess;

void write_sorted(JsonWriter& out, JsonView value);

void write_sorted_object(JsonWriter& out, JsonView object) {
  auto members = object.members();
  std::ranges::stable_sort(members, {}, &JsonView::Member::key);
  out.begin_object();
  for (auto member = members.begin(); member != members.end(); ++member) {
    const bool overridden = member + 1 != members.end() && member[1].key == member->key;
    if (!overridden) write_sorted(out.key(member->key), member->value);
  }
  out.end_object();
}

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
  constexpr std::array KINDS = {"nothing",        "null",   "boolean",  "integer",
                                "floating point", "string", "sequence", "map"};
  const char* kind = KINDS[static_cast<std::size_t>(value.type())];
  if (!value.boolean() && !value.number()) return kind;
  const std::string text = value.dump();
  return text.size() > LONGEST_SHOWN ? kind : fmt::format("{} `{}`", kind, text);
}

}  // namespace

JsonDocument::JsonDocument() = default;
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

Result<JsonView> JsonDocument::parse(std::string_view text) {
  if (!state_) state_ = std::make_unique<State>();
  if (Access::load(*state_, text)) return state_->root;
  TRY(const std::string rewritten, diagnose_json(text, MAX_DEPTH));
  if (Access::load(*state_, rewritten)) return state_->root;
  return fail_in_json("unreadable document", text, 0);
}

JsonType JsonView::type() const {
  if (!exists()) return JsonType::Missing;
  switch (Access::unwrap(*this).type()) {
    case element_type::OBJECT:
      return JsonType::Object;
    case element_type::ARRAY:
      return JsonType::Array;
    case element_type::STRING:
      return JsonType::String;
    case element_type::INT64:
    case element_type::UINT64:
      return JsonType::Integer;
    case element_type::DOUBLE:
      return JsonType::Float;
    case element_type::BOOL:
      return JsonType::Boolean;
    default:
      return JsonType::Null;
  }
}

std::optional<bool> JsonView::boolean() const { return Access::get<bool>(*this); }
std::optional<std::string_view> JsonView::string() const {
  return Access::get<std::string_view>(*this);
}
std::optional<std::int64_t> JsonView::int64() const { return Access::get<std::int64_t>(*this); }
std::optional<std::uint64_t> JsonView::uint64() const { return Access::get<std::uint64_t>(*this); }
std::optional<double> JsonView::number() const { return Access::get<double>(*this); }

JsonView JsonView::operator[](std::string_view key) const {
  JsonView found;
  if (const auto object = Access::get<simdjson::dom::object>(*this)) {
    for (auto member = object->begin(), end = object->end(); member != end; ++member) {
      if (member.key_equals(key)) found = Access::view(document_, member.value());
    }
  }
  return found;
}

JsonView JsonView::operator[](std::size_t index) const {
  const auto array = Access::get<simdjson::dom::array>(*this);
  element item;
  if (!array || array->at(index).get(item) != simdjson::SUCCESS) return {};
  return Access::view(document_, item);
}

std::vector<JsonView::Member> JsonView::members() const {
  std::vector<Member> members;
  if (const auto object = Access::get<simdjson::dom::object>(*this)) {
    members.reserve(object->size());
    for (const auto [key, value] : *object)
      members.push_back({key, Access::view(document_, value)});
  }
  return members;
}

std::vector<JsonView> JsonView::elements() const {
  std::vector<JsonView> elements;
  if (const auto array = Access::get<simdjson::dom::array>(*this)) {
    elements.reserve(array->size());
    for (const element item : *array) elements.push_back(Access::view(document_, item));
  }
  return elements;
}

std::string JsonView::dump() const {
  JsonWriter out;
  write_sorted(out, *this);
  return out.take();
}

Failure JsonView::reject(std::string_view problem) const {
  if (!exists()) return fail(ErrorKind::Malformed, "{}", problem);
  std::size_t number = 0;
  Access::count_until(document_->root, *this, number);
  return fail_in_json(problem, document_->text, offset_of_json_value(document_->text, number));
}

Failure JsonView::reject_type(std::string_view expected) const {
  return reject(fmt::format("invalid type: {}, expected {}", describe(*this), expected));
}

Failure JsonView::reject_value(std::string_view expected) const {
  return reject(fmt::format("invalid value: {}, expected {}", describe(*this), expected));
}

}  // namespace zelvane::inline base
