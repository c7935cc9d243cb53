#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zelvane::update {

// Deflate (RFC 1951) with a 64 KiB window and matches of up to 65538 bytes, which zlib does not
// decode. Fails when the stream is damaged, is cut short or holds more than `limit` bytes.
Result<std::string> decode_deflate64(std::string_view input, std::size_t limit);

}  // namespace zelvane::update
