#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelvane::net {

// The value of Accept-Encoding: the codings that ContentDecoder undoes.
inline constexpr char ACCEPTED_ENCODINGS[] = "gzip, deflate, br, zstd";

// Appends to `text` what fits below `limit` of `bytes`, and fails of kind TooLarge if not all did.
Result<void> append_within(std::string_view bytes, std::string& text, std::size_t limit);

// The first coding named in a Content-Encoding value that ContentDecoder cannot undo, lower-cased.
std::optional<std::string> undecodable_encoding(std::string_view content_encoding);

// Undoes the Content-Encoding of a body as its bytes arrive, which may be cut anywhere, and tells
// whether each coded stream reached its end marker. A proxy that ends a response early leaves the
// framing intact, so only the coding can show that the body is not whole. Not thread-safe.
class ContentDecoder {
 public:
  class Stage;

  // Nothing when the value names no coding but identity. Fails for a coding it cannot undo.
  static Result<std::optional<ContentDecoder>> for_encoding(std::string_view content_encoding);

  ContentDecoder(ContentDecoder&&) noexcept;
  ContentDecoder& operator=(ContentDecoder&&) noexcept;
  ~ContentDecoder();

  // Appends what `bytes` decode to, as `append_within` does below `limit`. Fails of kind Malformed
  // for bytes that are not of the coding.
  Result<void> decode(std::string_view bytes, std::string& text, std::size_t limit);
  // Fails when the body ended before the end marker of a stream that it began.
  Result<void> finish() const;

 private:
  explicit ContentDecoder(std::vector<std::unique_ptr<Stage>> stages);

  // In the order of decoding, which is the reverse of the header's.
  std::vector<std::unique_ptr<Stage>> stages_;
};

}  // namespace zelvane::net
