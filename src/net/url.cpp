/*
 * Reads, resolves, joins and prints URLs. Url::parse strips blanks, cuts off the scheme, then the
 * fragment and query, then the host and path, each step passing the shortened text to the next.
 * The scheme must be stored in the Url first, because the later steps look it up in WEB_SCHEMES to
 * choose between browser rules and plain ones. Url::resolve runs the same helpers over a copy of
 * the base. PathEnd and append_path work on the address text alone and parse nothing.
 */
#include "net/url.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.h"
#include "net/host.h"

namespace zelvane::net {
namespace {

constexpr auto npos = std::string_view::npos;

// What each component may hold unencoded, beside letters, digits and "-._~".
constexpr std::string_view USER_CHARACTERS = "!$%&'()*+,";
// Every list here keeps '%', so escapes already in the text pass through: "%20" does not turn into
// "%2520".
constexpr std::string_view PATH_CHARACTERS = "!$%&'()*+,/:;=@[\\]^|";
constexpr std::string_view QUERY_CHARACTERS = "!$%&()*+,/:;=?@[\\]^`{|}";
constexpr std::string_view FRAGMENT_CHARACTERS = "!#$%&'()*+,/:;=?@[\\]^{|}";

struct WebScheme {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};

constexpr auto WEB_SCHEMES = std::to_array<WebScheme>(
    {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", {}}});

const WebScheme* find_web_scheme(std::string_view name) {
  const auto* found = std::ranges::find(WEB_SCHEMES, name, &WebScheme::name);
  return found == WEB_SCHEMES.end() ? nullptr : found;
}

std::string without_stray_blanks(std::string_view text) {
  // Taken as unsigned, so bytes from 0x80 up, as in UTF-8, do not compare as negative and vanish.
  const auto is_blank_or_control = [](unsigned char c) { return c <= ' '; };
  while (!text.empty() && is_blank_or_control(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank_or_control(text.back())) text.remove_suffix(1);
  std::string cleaned(text);
  std::erase_if(cleaned, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  return cleaned;
}

// The scheme as written; empty when the text has none.
std::string_view scheme_of(std::string_view text) {
  const auto end = std::ranges::find_if_not(
      text, [](char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; });
  // The end test comes first, so empty text never reaches front(). "a/b:c" stops at the slash and
  // "1a:b" starts with a digit, so neither has a scheme.
  if (end == text.end() || *end != ':' || !is_ascii_alpha(text.front())) return {};
  return {text.begin(), end};
}

// Cuts `text` at the first `mark` and gives what came after it.
std::optional<std::string> take_after(std::string& text, char mark, std::string_view allowed) {
  const std::size_t at = text.find(mark);
  // No mark gives nullopt, but a mark at the very end gives an empty string, so "a?" keeps its
  // bare "?" when printed.
  if (at == npos) return std::nullopt;
  std::string tail = percent_encode(std::string_view(text).substr(at + 1), allowed);
  text.resize(at);
  return tail;
}

// Moves the query and fragment of `text` into `url`, and gives the rest with its slashes righted.
std::string take_query_and_fragment(std::string text, Url& url) {
  // The fragment goes first, because a '?' behind '#' belongs to it: "/a#b?c" has no query. Both
  // fields are overwritten even when absent, so resolve() starts without the base's.
  url.fragment = take_after(text, '#', FRAGMENT_CHARACTERS);
  url.query = take_after(text, '?', QUERY_CHARACTERS);
  if (find_web_scheme(url.scheme)) std::ranges::replace(text, '\\', '/');
  return text;
}

// `path` is empty or starts with a slash.
std::string normalized_path(std::string_view path) {
  std::vector<std::string_view> kept;
  bool ends_in_dots = false;
  for (const std::string_view segment : split(path.substr(!path.empty()), '/')) {
    // An encoded dot counts as a dot, so "%2E%2e" also climbs; other segments keep their own
    // spelling.
    const std::string name = replace_all(to_ascii_lower(segment), "%2e", ".");
    ends_in_dots = name == "." || name == "..";
    if (name == ".." && !kept.empty()) kept.pop_back();
    if (!ends_in_dots) kept.push_back(segment);
  }
  // A path that ends in a dot segment names a directory and keeps its slash: "/a/b/.." leaves "a"
  // and an empty segment, giving "/a/".
  if (ends_in_dots) kept.emplace_back();
  return percent_encode("/" + join(kept, "/"), PATH_CHARACTERS);
}

Result<void> read_authority(std::string_view authority, Url& url) {
  // The last '@' ends the user part; earlier ones are encoded, so "a@b@h" has user "a%40b" and
  // host "h".
  if (const std::size_t at = authority.rfind('@'); at != npos) {
    std::string user(authority.substr(0, at));
    url.password = take_after(user, ':', USER_CHARACTERS).value_or("");
    url.username = percent_encode(user, USER_CHARACTERS);
    authority.remove_prefix(at + 1);
  }

  const WebScheme* web = find_web_scheme(url.scheme);
  // In a bracketed host the search starts at ']', so "[::1]:8080" is cut at the colon before the
  // port, not inside the address.
  const std::size_t colon =
      authority.find(':', authority.starts_with('[') ? authority.find(']') : 0);
  if (colon != npos && colon + 1 < authority.size()) {
    url.port = parse_number<std::uint16_t>(authority.substr(colon + 1));
    if (!url.port || authority[colon + 1] == '+') return fail("invalid port number");
    if (web && url.port == web->default_port) url.port.reset();
  }

  const std::string_view host = authority.substr(0, colon);
  if (!web || (host.empty() && url.scheme == "file")) {
    url.host = percent_encode(host, PATH_CHARACTERS);
    return {};
  }
  TRY(url.host, canonical_host(host));
  return {};
}

Result<void> read_host_and_path(std::string_view text, Url& url) {
  const bool is_web = find_web_scheme(url.scheme) != nullptr;
  if (is_web && url.scheme != "file") {
    text.remove_prefix(std::min(text.find_first_not_of('/'), text.size()));
  } else if (text.starts_with("//")) {
    text.remove_prefix(2);
  } else if (is_web) {
    url.host.emplace();
    url.path =
        normalized_path(text.starts_with('/') ? std::string(text) : fmt::format("/{}", text));
    return {};
  } else {
    url.path = text;
    return {};
  }
  const std::string_view authority = text.substr(0, text.find('/'));
  if (is_web || authority.size() < text.size()) {
    url.path = normalized_path(text.substr(authority.size()));
  }
  return read_authority(authority, url);
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
  const std::string cleaned = without_stray_blanks(text);
  Url url{.scheme = to_ascii_lower(scheme_of(cleaned))};
  if (url.scheme.empty()) return fail("relative URL without a base");
  TRY(read_host_and_path(take_query_and_fragment(cleaned.substr(url.scheme.size() + 1), url), url));
  return url;
}

Result<Url> Url::resolve(std::string_view reference) const {
  const std::string cleaned = without_stray_blanks(reference);
  if (!scheme_of(cleaned).empty() || !host) return parse(cleaned);

  Url target = *this;
  const std::string rest = take_query_and_fragment(cleaned, target);
  if (rest.starts_with("//")) return parse(fmt::format("{}:{}", scheme, cleaned));
  if (rest.starts_with('/')) {
    target.path = normalized_path(rest);
  } else if (!rest.empty()) {
    // The base's last segment is replaced: from "/a/b", "../c" makes "/a/../c" and then "/c".
    target.path = normalized_path(fmt::format("{}/{}", path.substr(0, path.rfind('/')), rest));
  } else if (!target.query) {
    target.query = query;
  }
  return target;
}

std::string Url::str() const {
  std::string text = scheme + ':';
  if (host) {
    text.append("//").append(username);
    if (!password.empty()) text.append(":").append(password);
    if (!username.empty() || !password.empty()) text += '@';
    text += *host;
    if (port) text += fmt::format(":{}", *port);
  }
  text += path;
  if (query) text.append("?").append(*query);
  if (fragment) text.append("#").append(*fragment);
  return text;
}

std::string Url::redacted() const {
  return Url{.scheme = scheme, .host = host, .port = port, .path = path}.str();
}

// Without a host there is no origin, so such a URL does not even match itself.
bool Url::same_origin(const Url& other) const {
  return host && scheme == other.scheme && host == other.host && port == other.port;
}

// Both views point into `address`, which must outlive them.
PathEnd::PathEnd(std::string_view address) {
  const std::size_t end = std::min(address.find_first_of("?#"), address.size());
  head = trim_suffixes(address.substr(0, end), "/");
  tail = address.substr(end);
}

std::string PathEnd::str() const { return fmt::format("{}{}", head, tail); }

std::string append_path(std::string_view base, std::string_view path) {
  const PathEnd at(base);
  const std::size_t path_end = std::min(path.find('?'), path.size());
  const std::string_view added_query = path.substr(std::min(path_end + 1, path.size()));
  path = path.substr(0, path_end);

  std::string address(path.empty() ? base.substr(0, base.size() - at.tail.size()) : at.head);
  if (!path.empty() && !path.starts_with('/')) address += '/';
  address += path;
  const std::string_view query = at.tail.substr(0, std::min(at.tail.find('#'), at.tail.size()));
  if (!query.empty() || !added_query.empty()) {
    address += query.empty() ? "?" : query;
    // A base query of a bare "?" has nothing to separate, so no '&' follows it.
    if (query.size() > 1 && !added_query.empty()) address += '&';
    address += added_query;
  }
  // What remains of the tail is the fragment, which must come last.
  address += at.tail.substr(query.size());
  return address;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  std::string encoded;
  for (const char c : text) {
    if (is_ascii_alnum(c) || std::string_view("-._~").find(c) != npos || keep.find(c) != npos) {
      encoded += c;
    } else {
      encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return encoded;
}

std::string file_uri(const std::filesystem::path& path) {
  // '%' is not kept here, so a file named "a%20b" becomes "a%2520b" and decodes to its own name.
  return fmt::format("{}{}", FILE_SCHEME, percent_encode(path.native(), "/"));
}

std::string percent_decode(std::string_view text) {
  std::string decoded;
  while (!text.empty()) {
    unsigned char byte = text.front();
    // The mask keeps the argument of isxdigit non-negative, as it requires; "%4" and "%zz" pass
    // through as written.
    const bool is_escape = byte == '%' && text.size() >= 3 && std::isxdigit(text[1] & 0xFF) &&
                           std::isxdigit(text[2] & 0xFF);
    if (is_escape) std::from_chars(text.data() + 1, text.data() + 3, byte, 16);
    decoded += static_cast<char>(byte);
    text.remove_prefix(is_escape ? 3 : 1);
  }
  return decoded;
}

}  // namespace zelvane::net
