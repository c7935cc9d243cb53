#pragma once

#include <concepts>
#include <limits>
#include <utility>

namespace zelvane::inline base {

template <std::unsigned_integral T>
constexpr T saturating_add(T left, std::type_identity_t<T> right) {
  return left > std::numeric_limits<T>::max() - right ? std::numeric_limits<T>::max()
                                                      : left + right;
}

template <std::unsigned_integral T>
constexpr T saturating_sub(T left, std::type_identity_t<T> right) {
  return left > right ? left - right : 0;
}

// The value of type `To` nearest to `value`.
template <std::integral To, std::integral From>
constexpr To saturating_cast(From value) {
  if (std::in_range<To>(value)) return static_cast<To>(value);
  return std::cmp_less(value, 0) ? std::numeric_limits<To>::min() : std::numeric_limits<To>::max();
}

// Rounded down; 0 for a number that is negative or not one.
template <std::unsigned_integral To, std::floating_point From>
constexpr To saturating_cast(From value) {
  constexpr To MOST = std::numeric_limits<To>::max();
  if (!(value > 0)) return 0;
  return value < static_cast<From>(MOST) ? static_cast<To>(value) : MOST;
}

}  // namespace zelvane::inline base
