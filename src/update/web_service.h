#pragma once

#include <string>
#include <string_view>

#include "net/http.h"

// What all requests to the product's web service have in common.
namespace zelvane::update {

inline constexpr auto DOCUMENT_TIMEOUT = std::chrono::seconds(10);

// The address without the white space and the one pair of backticks that may surround it.
std::string_view unwrap_address(std::string_view text);

inline bool is_https(std::string_view url) { return url.starts_with("https://"); }

// A query parameter with the current time, which keeps caches from answering.
std::string cache_buster();

// These answers decide which program gets installed, so not even a redirect may leave HTTPS.
net::HttpRequest secure_get(std::string url, Duration timeout);

// The rest of the body, decoded by the charset that its byte-order mark or else the response
// names. The mark is not part of the text.
Result<std::string> read_text(net::HttpResponse& response, const Context& context);

}  // namespace zelvane::update
