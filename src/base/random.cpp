#include "base/random.h"

#include <fmt/core.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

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
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xFFFF,
                     high & 0xFFF, 0x8000 | (low >> 50), low & 0xFFFF'FFFF'FFFF);
}

std::string random_text(std::size_t length, std::string_view alphabet) {
  std::string text(length, '\0');
  for (char& c : text) c = alphabet[random_bits() % alphabet.size()];
  return text;
}

}  // namespace zelvane::inline base
