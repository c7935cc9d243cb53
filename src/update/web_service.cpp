#include "update/web_service.h"

#include "base/charset.h"
#include "base/text.h"

namespace zelvane::update {

std::string_view unwrap_address(std::string_view text) {
  text = trim(text);
  const bool wrapped = text.size() > 1 && text.starts_with('`') && text.ends_with('`');
  return wrapped ? trim(text.substr(1, text.size() - 2)) : text;
}

std::string cache_buster() { return fmt::format("t={}", unix_time_ms() / 1000); }

net::HttpRequest secure_get(std::string url, Duration timeout) {
  return {.url = std::move(url), .total_timeout = timeout, .https_only = true};
}

namespace {

struct ByteOrderMark {
  std::string_view bytes;
  std::string_view charset;
};

// A byte-order mark says more about the text than a header written by someone else.
constexpr ByteOrderMark BYTE_ORDER_MARKS[] = {
    {"\xEF\xBB\xBF", "utf-8"}, {"\xFF\xFE", "utf-16le"}, {"\xFE\xFF", "utf-16be"}};

}  // namespace

Result<std::string> read_text(net::HttpResponse& response, const Context& context) {
  TRY(const std::string body, response.read_all(context));
  std::string_view bytes = body;
  std::string charset = charset_of(response.header("content-type").value_or(""));
  for (const auto& mark : BYTE_ORDER_MARKS) {
    if (!bytes.starts_with(mark.bytes)) continue;
    bytes.remove_prefix(mark.bytes.size());
    charset = mark.charset;
    break;
  }
  CharsetDecoder decoder(charset);
  std::string text;
  if (!bytes.empty()) decoder.decode(bytes, text);
  decoder.decode({}, text);
  return text;
}

}  // namespace zelvane::update
