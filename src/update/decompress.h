#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

// Each function decodes a whole stream from memory. It fails when the stream is damaged, is cut
// short or holds more than `limit` bytes. Both sizes must be under 4 GiB.
namespace zelvane::update {

inline constexpr std::string_view GZIP_SIGNATURE = "\x1F\x8B";

Result<std::string> decode_gzip(std::string_view input, std::size_t limit);
// Without any header.
Result<std::string> decode_deflate(std::string_view input, std::size_t limit);
Result<std::string> decode_bzip2(std::string_view input, std::size_t limit);
Result<std::string> decode_zstd(std::string_view input, std::size_t limit);
Result<std::string> decode_xz(std::string_view input, std::size_t limit);
// LZMA behind a zip member's short header. It need not mark its end, so `size` must be exact.
Result<std::string> decode_zip_lzma(std::string_view input, std::size_t size);

}  // namespace zelvane::update
