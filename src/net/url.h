#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelvane::net {

// An absolute URL, read the way a browser reads it: blanks around it and tabs and line breaks in
// it are dropped; for http, https, ws, wss, ftp and file a backslash counts as a slash, the host
// is decoded and lower-cased, and a numeric host is an IPv4 address. Other components stay
// percent-encoded.
struct Url {
  std::string scheme;  // Lower-case, without the colon.
  std::string username;
  std::string password;
  std::optional<std::string> host;    // None for "about:blank". IPv6 in brackets.
  std::optional<std::uint16_t> port;  // None when it is the scheme's default.
  std::string path;                   // Without dot segments; all after the colon when no host.
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // Errors ("relative URL without a base", "empty host", ...) never quote the text.
  static Result<Url> parse(std::string_view text);
  // Where `reference`, a link or a Location header, leads from here.
  Result<Url> resolve(std::string_view reference) const;

  std::string str() const;
  // Without user name, password, query and fragment: safe for messages and logs.
  std::string redacted() const;
  // The same scheme, host and port.
  bool same_origin(const Url& other) const;
};

// Encodes every byte but ASCII letters, digits, "-._~" and those in `keep`.
std::string percent_encode(std::string_view text, std::string_view keep = {});
// A "%" that starts no escape stays. The result may be any bytes.
std::string percent_decode(std::string_view text);

// An address as written, cut where its path ends, so that the end of the path can be tested and
// added to while its query and fragment stay behind it. A gateway's base URL may carry a query (an
// API version, a deployment) that every address built from it must keep.
struct PathEnd {
  std::string_view head;  // The scheme, host and path, without the slashes that end the path.
  std::string_view tail;  // The query and the fragment, each with its mark; empty when neither.

  explicit PathEnd(std::string_view address);
  // The head, as the caller may have cut it, and the tail.
  std::string str() const;
};

// `base` with `path` added to the end of its path, one slash between them, and the base's query and
// fragment behind it. A query that `path` ends in follows the base's own: "https://h/v1?v=1" and
// "/x?alt=sse" give "https://h/v1/x?v=1&alt=sse". An empty path adds only its query.
std::string append_path(std::string_view base, std::string_view path);

inline constexpr std::string_view FILE_SCHEME = "file://";

// The URI by which peers such as language and MCP servers know this absolute path.
std::string file_uri(const std::filesystem::path& path);

}  // namespace zelvane::net
