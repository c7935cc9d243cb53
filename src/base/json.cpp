/*
 * Converts between JSON text, views of a parsed document and the free-form tree. Reading copies a
 * view into a tree recursively, and printing walks the tree recursively into a JsonWriter. The
 * lookups at the end return pointers into the caller's tree, so these last only as long as the
 * member they point to.
 */
#include "base/json.h"

#include "base/record.h"

namespace zelvane::inline base {

Result<Json> parse_json(std::string_view text) { return read_json_text<Json>(text); }

Json to_json(JsonView value) {
  switch (value.type()) {
    case JsonType::Boolean:
      return *value.boolean();
    case JsonType::Integer:
      // Unsigned is tried first, so 5 is stored as unsigned and only a negative number such as -5
      // as signed.
      return value.uint64() ? Json(*value.uint64()) : Json(*value.int64());
    case JsonType::Float:
      return *value.number();
    case JsonType::String:
      return value.text();
    case JsonType::Array: {
      Json array = Json::array();
      for (const JsonView element : value.elements()) array.push_back(to_json(element));
      return array;
    }
    case JsonType::Object: {
      Json object = Json::object();
      // Assignment lets a later duplicate win: {"a":1,"a":2} becomes {"a":2}.
      for (const auto& [key, member] : value.members()) object[key] = to_json(member);
      return object;
    }
    default:
      return nullptr;
  }
}

Result<Json> JsonCodec<Json>::read(JsonView source) { return to_json(source); }

JsonWriter& JsonWriter::tree(const Json& json) {
  switch (json.type()) {
    case Json::value_t::boolean:
      return boolean(json.get<bool>());
    case Json::value_t::number_integer:
      return number(json.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return number(json.get<std::uint64_t>());
    case Json::value_t::number_float:
      return number(json.get<double>());
    case Json::value_t::string:
      return string(json.get_ref<const std::string&>());
    case Json::value_t::array:
      begin_array();
      for (const Json& element : json) tree(element);
      return end_array();
    case Json::value_t::object:
      begin_object();
      for (const auto& [name, item] : json.get_ref<const Json::object_t&>()) key(name).tree(item);
      return end_object();
    // Null ends up here, and so do the library's binary and discarded values, which have no JSON
    // form.
    default:
      return null();
  }
}

std::string dump_json(const Json& value) { return JsonWriter().tree(value).take(); }

std::string dump_json_pretty(const Json& value) {
  return JsonWriter(JsonStyle::Pretty).tree(value).take();
}

const Json* find_member(const Json& object, std::string_view key) {
  // On anything but an object the library's `find` returns `end()`, so no type check is needed.
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const std::string* find_string(const Json& object, std::string_view key) {
  const Json* member = find_member(object, key);
  // `get_ptr` gives null when the member is not a string, so a wrong type looks the same as a
  // missing key.
  return member ? member->get_ptr<const std::string*>() : nullptr;
}

}  // namespace zelvane::inline base
