/*
 * Builds UUIDs, tokens and timestamped ids from 64-bit draws of the kernel's getrandom; a draw
 * interrupted by a signal is repeated.
 */
#include "base/random.h"

#include <fmt/core.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "base/clock.h"

namespace zelvane::inline base {
namespace {

std::uint64_t random_bits() {
  std::uint64_t bits = 0;
  while (getrandom(&bits, sizeof bits, 0) < 0 && errno == EINTR) continue;
  return bits;
}

}  // namespace

std::string random_uuid() {
  const std::uint64_t high = random_bits();
  const std::uint64_t low = random_bits();
  // `high` fills the first three groups around the fixed version digit 4. `low >> 50` leaves 14
  // bits and 0x8000 sets the two above them to 10, so the fourth group begins with 8, 9, a or b.
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xFFFF,
                     high & 0xFFF, 0x8000 | (low >> 50), low & 0xFFFF'FFFF'FFFF);
}

std::string random_token(std::size_t length) {
  constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string token(length, '\0');
  for (char& c : token) c = ALPHABET[random_bits() % ALPHABET.size()];
  return token;
}

std::string timestamped_id(std::string_view prefix, std::size_t length) {
  return fmt::format("{}_{}_{}", prefix, unix_time_ms(), random_token(length));
}

}  // namespace zelvane::inline base
