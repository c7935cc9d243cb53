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

Result<std::string> read_text(net::HttpResponse& response, const Context& context) {
  TRY(const std::string body, response.read_all(context));
  CharsetDecoder decoder(charset_of(response.header("content-type").value_or("")));
  std::string text;
  if (!body.empty()) decoder.decode(body, text);
  decoder.decode({}, text);
  return text;
}

}  // namespace zelvane::update
