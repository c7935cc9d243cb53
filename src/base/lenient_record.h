#pragma once

#include "base/variant_codec.h"

// Reads records from a peer that may leave members out, mistype them or send kinds that did not
// exist when the record was declared. What does not fit costs only itself: a member keeps its
// default, an optional stays absent, an element is left out of its list. A record is given up only
// when a required member does not fit.
//
// Each `read_leniently` tells whether `source` fitted, and leaves `into` alone if not. A type with
// rules of its own declares an overload beside itself.
namespace zelvane::inline base {

namespace record_detail {

template <class T, class Found>
bool assign_found(const std::optional<Found>& found, T& into) {
  if (found) into = *found;
  return found.has_value();
}

}  // namespace record_detail

inline bool read_leniently(JsonView source, std::string& into) {
  return record_detail::assign_found(source.string(), into);
}

inline bool read_leniently(JsonView source, bool& into) {
  return record_detail::assign_found(source.boolean(), into);
}

inline bool read_leniently(JsonView source, std::uint64_t& into) {
  return record_detail::assign_found(source.uint64(), into);
}

template <NamedEnum E>
bool read_leniently(JsonView source, E& into) {
  return record_detail::assign_found(enum_from_name<E>(source.text()), into);
}

// Always fits, so a list of optionals keeps every element in its place.
template <class T>
bool read_leniently(JsonView source, std::optional<T>& into) {
  if (T value{}; read_leniently(source, value)) into = std::move(value);
  return true;
}

template <class T>
bool read_leniently(JsonView source, std::vector<T>& into) {
  if (!source.is_array()) return false;
  into.clear();
  for (const JsonView element : source.elements()) {
    if (T item{}; read_leniently(element, item)) into.push_back(std::move(item));
  }
  return true;
}

template <TaggedRecord... Alternatives>
bool read_leniently(JsonView source, std::variant<Alternatives...>& into) {
  const auto read_as = [&](auto alternative) {
    if (!read_leniently(source, alternative)) return false;
    into = std::move(alternative);
    return true;
  };
  const std::string_view tag = source["type"].text();
  return ((tag == Alternatives::TAG && read_as(Alternatives{})) || ...);
}

template <Record T>
bool read_leniently(JsonView source, T& into) {
  if (!source.is_object()) return false;
  T record{};
  bool complete = true;
  for_each_field<T>([&](const auto& each) {
    const bool fits = read_leniently(source[each.key], record.*each.member);
    if (!fits && each.needed_by_key) complete = false;
  });
  if (complete) into = std::move(record);
  return complete;
}

}  // namespace zelvane::inline base
