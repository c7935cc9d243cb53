/*
 * Hashes bytes piece by piece with Nettle and can give the hex digest midway.
 */
#include "base/sha256.h"

#include <fmt/format.h>

#include <array>

namespace zelvane::inline base {

Sha256::Sha256() : state_() { sha256_init(&state_); }

Sha256& Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) {
    sha256_update(&state_, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  }
  return *this;
}

std::string Sha256::hex() const {
  // Nettle resets the context it takes a digest from, so a copy is spent and `update` can carry
  // on.
  sha256_ctx finished = state_;
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&finished, digest.size(), digest.data());
  return fmt::format("{:02x}", fmt::join(digest, ""));
}

}  // namespace zelvane::inline base
