/*
 * Matches a JSON object or array against a record's field rules and gives back one slot per rule,
 * in field order, which `read_fields` walks in step with the fields. An object is matched by key
 * or alias, an array by position, and a field that may be absent leaves its slot without a value.
 * Enumerator names, strings and booleans are read here too.
 */
#include "base/record.h"

#include <algorithm>

#include "base/text.h"

namespace zelvane::inline base {
namespace record_detail {
namespace {

Result<std::vector<JsonView>> match_by_key(JsonView object, std::span<const FieldRule> rules) {
  std::vector<JsonView> values(rules.size());
  for (const JsonView::Member& member : object.members()) {
    const auto rule = std::ranges::find_if(rules, [&](const FieldRule& each) {
      return member.key == each.key || (!each.other_key.empty() && member.key == each.other_key);
    });
    if (rule == rules.end()) continue;
    // The slot takes the new value and gives up its old one, so a value already there means a
    // repeat. Key and alias share a slot: `count` after its alias `n` is refused as a duplicate.
    if (std::exchange(values[rule - rules.begin()], member.value).exists()) {
      return member.value.reject(fmt::format("duplicate field `{}`", rule->key));
    }
  }
  for (std::size_t index = 0; index < rules.size(); ++index) {
    if (rules[index].needed_by_key && !values[index].exists()) {
      return object.reject(fmt::format("missing field `{}`", rules[index].key));
    }
  }
  return values;
}

Result<std::vector<JsonView>> match_by_position(JsonView array, std::span<const FieldRule> rules,
                                                std::string_view record) {
  std::vector<JsonView> values = array.elements();
  if (values.size() > rules.size()) return values[rules.size()].reject("trailing characters");
  // Fields that the array reaches need no check. For `[]` and a first field that is needed, the
  // error says length 0.
  for (std::size_t index = values.size(); index < rules.size(); ++index) {
    if (!rules[index].needed_by_position) continue;
    return array.reject(fmt::format("invalid length {}, expected struct {} with {} elements", index,
                                    record, rules.size()));
  }
  // Pads with views that hold no value; `read_fields` skips these and leaves the members at their
  // defaults.
  values.resize(rules.size());
  return values;
}

}  // namespace

Result<std::vector<JsonView>> match_fields(JsonView source, std::span<const FieldRule> rules,
                                           std::string_view record, bool object_only) {
  if (source.is_object()) return match_by_key(source, rules);
  if (source.is_array() && !object_only) return match_by_position(source, rules, record);
  return source.reject_type(fmt::format("struct {}", record));
}

Result<std::size_t> match_name(JsonView source, std::span<const std::string_view> names) {
  auto name = source.string();
  // `{"green":null}` names `green` just as `"green"` does. An object with two keys, or with a
  // value other than null, leaves `name` empty and ends as a type error.
  if (const auto members = source.members(); members.size() == 1 && members[0].value.is_null()) {
    name = members[0].key;
  }
  const auto found = name ? std::ranges::find(names, *name) : names.end();
  if (found != names.end()) return found - names.begin();

  const std::string expected = fmt::format("one of `{}`", join(names, "`, `"));
  if (!name) return source.reject_type(expected);
  // Anything longer than a word might be a key pasted into the wrong place.
  constexpr std::size_t LONGEST_SHOWN = 16;
  return source.reject(fmt::format("unknown variant `{}`, expected {}",
                                   name->size() > LONGEST_SHOWN ? "..." : *name, expected));
}

}  // namespace record_detail

Result<std::string> JsonCodec<std::string>::read(JsonView source) {
  if (const auto text = source.string()) return std::string(*text);
  return source.reject_type("a string");
}

Result<bool> JsonCodec<bool>::read(JsonView source) {
  if (const auto flag = source.boolean()) return *flag;
  return source.reject_type("a boolean");
}

}  // namespace zelvane::inline base
