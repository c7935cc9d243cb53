/*
 * Reduces the host of a URL to one spelling. A leading bracket means IPv6; anything else is
 * percent-decoded, turned into an ASCII domain and checked for forbidden characters before its
 * last label decides whether it is read as IPv4. The order matters: an escaped "%31" has to become
 * "1" before that test.
 */
#include "net/host.h"

#include <arpa/inet.h>
#include <unicode/bytestream.h>
#include <unicode/idna.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/text.h"
#include "net/url.h"

namespace zelvane::net {
namespace {

Result<std::string> canonical_ipv6(std::string_view bracketed) {
  // For a lone "[" the length wraps round, substr clamps it to an empty text, and the missing "]"
  // fails below.
  const std::string inner(bracketed.substr(1, bracketed.size() - 2));
  in6_addr address{};
  // inet_pton stops at a NUL, so without this test whatever follows one would be ignored.
  if (!bracketed.ends_with(']') || inner.find('\0') != std::string::npos ||
      inet_pton(AF_INET6, inner.c_str(), &address) != 1) {
    return fail("invalid IPv6 address");
  }
  std::array<char, INET6_ADDRSTRLEN> text{};
  return fmt::format("[{}]", inet_ntop(AF_INET6, &address, text.data(), text.size()));
}

bool ends_in_number(std::string_view host) {
  const std::string_view label = host.substr(host.rfind('.') + 1);
  if (label.starts_with("0x")) {
    return label.find_first_not_of("0123456789abcdef", 2) == std::string_view::npos;
  }
  return !label.empty() && std::ranges::all_of(label, is_ascii_digit);
}

// inet_aton knows the same odd forms as a browser: octal, hexadecimal, fewer than four parts.
Result<std::string> canonical_ipv4(const std::string& host) {
  // For example, "0x7f.1" is read as 127.0.0.1.
  in_addr address{};
  if (inet_aton(host.c_str(), &address) == 0) return fail("invalid IPv4 address");
  std::array<char, INET_ADDRSTRLEN> text{};
  return inet_ntop(AF_INET, &address, text.data(), text.size());
}

Result<std::string> to_ascii_domain(std::string_view domain) {
  if (is_ascii(domain)) return to_ascii_lower(domain);
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<icu::IDNA> idna(
      icu::IDNA::createUTS46Instance(UIDNA_NONTRANSITIONAL_TO_ASCII, status));
  std::string ascii;
  icu::StringByteSink sink(&ascii);
  icu::IDNAInfo info;
  if (idna) idna->nameToASCII_UTF8(domain, sink, info, status);
  if (U_FAILURE(status) || info.hasErrors()) return fail("invalid international domain name");
  return ascii;
}

bool is_forbidden_in_domain(char c) {
  return c <= ' ' || std::string_view("#%/:<>?@[\\]^|\x7F").find(c) != std::string_view::npos;
}

}  // namespace

Result<std::string> canonical_host(std::string_view host) {
  if (host.starts_with('[')) return canonical_ipv6(host);
  TRY(std::string domain, to_ascii_domain(percent_decode(host)));
  if (domain.empty()) return fail("empty host");
  if (std::ranges::any_of(domain, is_forbidden_in_domain)) return fail("invalid domain character");

  const std::string undotted = domain.substr(0, domain.size() - domain.ends_with('.'));
  if (ends_in_number(undotted)) return canonical_ipv4(undotted);
  return domain;
}

}  // namespace zelvane::net
