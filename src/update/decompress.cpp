#include "update/decompress.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "base/function.h"

namespace zelvane::update {
namespace {

constexpr std::uint64_t ANY_AMOUNT_OF_MEMORY = std::numeric_limits<std::uint64_t>::max();

enum class Step { More, End, Damaged };

template <class Code>
Step step_of(Code code, int more, int end) {
  return code == end ? Step::End : code == more ? Step::More : Step::Damaged;
}

Failure no_decoder() { return fail(Error::from_errno(ENOMEM)); }

// Drives a decoder whose state has the four members that zlib, bzip2 and liblzma all use.
template <class Stream, class Advance>
Result<std::string> drain(Stream& stream, std::string_view input, std::size_t limit,
                          Advance advance) {
  stream.next_in = reinterpret_cast<decltype(stream.next_in)>(const_cast<char*>(input.data()));
  stream.avail_in = input.size();
  std::string output;
  char block[32768];
  for (;;) {
    stream.next_out = reinterpret_cast<decltype(stream.next_out)>(block);
    stream.avail_out = sizeof block;
    const auto unread = stream.avail_in;
    const Step step = advance();
    output.append(block, sizeof block - stream.avail_out);
    if (output.size() > limit) return fail(ErrorKind::TooLarge, "compressed data is too large");
    if (step == Step::End) return output;
    const bool stuck = stream.avail_in == unread && stream.avail_out == sizeof block;
    if (step == Step::Damaged || stuck) {
      return fail(ErrorKind::Malformed, "corrupt compressed data");
    }
  }
}

Result<std::string> decode_with_zlib(std::string_view input, std::size_t limit, bool is_gzip) {
  z_stream stream{};
  if (inflateInit2(&stream, is_gzip ? MAX_WBITS + 16 : -MAX_WBITS) != Z_OK) return no_decoder();
  const ScopeExit release([&] { inflateEnd(&stream); });
  return drain(stream, input, limit, [&] {
    int code = inflate(&stream, Z_NO_FLUSH);
    // A gzip file may be several streams in a row.
    const std::string_view rest = input.substr(input.size() - stream.avail_in);
    if (code == Z_STREAM_END && is_gzip && rest.starts_with(GZIP_SIGNATURE)) {
      code = inflateReset(&stream);
    }
    return step_of(code, Z_OK, Z_STREAM_END);
  });
}

template <class Start>
Result<std::string> decode_with_liblzma(std::string_view input, std::size_t limit, Start start) {
  lzma_stream stream{};
  if (start(stream) != LZMA_OK) return no_decoder();
  const ScopeExit release([&] { lzma_end(&stream); });
  return drain(stream, input, limit,
               [&] { return step_of(lzma_code(&stream, LZMA_FINISH), LZMA_OK, LZMA_STREAM_END); });
}

}  // namespace

Result<std::string> decode_gzip(std::string_view input, std::size_t limit) {
  return decode_with_zlib(input, limit, true);
}

Result<std::string> decode_deflate(std::string_view input, std::size_t limit) {
  return decode_with_zlib(input, limit, false);
}

Result<std::string> decode_bzip2(std::string_view input, std::size_t limit) {
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return no_decoder();
  const ScopeExit release([&] { BZ2_bzDecompressEnd(&stream); });
  return drain(stream, input, limit,
               [&] { return step_of(BZ2_bzDecompress(&stream), BZ_OK, BZ_STREAM_END); });
}

Result<std::string> decode_zstd(std::string_view input, std::size_t limit) {
  // Left uninitialised, so that a size which an archive merely claims costs no memory.
  const auto output = std::make_unique_for_overwrite<char[]>(limit);
  const std::size_t size = ZSTD_decompress(output.get(), limit, input.data(), input.size());
  if (ZSTD_isError(size)) return fail(ErrorKind::Malformed, "{}", ZSTD_getErrorName(size));
  return std::string(output.get(), size);
}

Result<std::string> decode_xz(std::string_view input, std::size_t limit) {
  return decode_with_liblzma(input, limit, [](lzma_stream& stream) {
    return lzma_stream_decoder(&stream, ANY_AMOUNT_OF_MEMORY, 0);
  });
}

// The header is a version, a length and five bytes of properties. With the properties followed by
// the size instead, the stream is an ".lzma" file.
Result<std::string> decode_zip_lzma(std::string_view input, std::size_t size) {
  constexpr std::size_t PROPERTIES_START = 4;
  constexpr std::size_t PROPERTIES_SIZE = 5;
  if (input.size() < PROPERTIES_START + PROPERTIES_SIZE) {
    return fail(ErrorKind::Malformed, "corrupt LZMA header");
  }
  std::string file(input.substr(PROPERTIES_START, PROPERTIES_SIZE));
  for (int shift = 0; shift < 64; shift += 8) file += static_cast<char>(size >> shift);
  file += input.substr(PROPERTIES_START + PROPERTIES_SIZE);
  return decode_with_liblzma(file, size, [](lzma_stream& stream) {
    return lzma_alone_decoder(&stream, ANY_AMOUNT_OF_MEMORY);
  });
}

}  // namespace zelvane::update
