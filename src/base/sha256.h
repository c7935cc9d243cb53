#pragma once

#include <nettle/sha2.h>

#include <string>
#include <string_view>

namespace zelvane::inline base {

// A SHA-256 digest in the making. A copy carries on from the same point.
class Sha256 {
 public:
  Sha256();

  Sha256& update(std::string_view bytes);
  // The digest of the bytes so far, as 64 lower-case hexadecimal digits.
  std::string hex() const;

 private:
  sha256_ctx state_;
};

}  // namespace zelvane::inline base
