#include "config/masking.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"

namespace zelvane::config {
namespace {

constexpr auto npos = std::string_view::npos;

enum class Hide { KnownSecrets, AnythingPrivate };

// `address` is a URL without its query. It is searched, not parsed: a URL that no parser accepts
// is just the one that ends up in a message.
std::string mask_user_information(std::string_view address, Hide hide) {
  const std::size_t slashes = address.find("://");
  const std::size_t start = slashes == npos ? 0 : slashes + 3;
  const std::size_t end = address.substr(0, address.find_first_of("/#", start)).rfind('@');
  if (end == npos || end < start) return std::string(address);

  const std::size_t colon = address.find(':', start);
  if (hide == Hide::KnownSecrets && colon > end) return std::string(address);
  const std::size_t shown = hide == Hide::KnownSecrets ? colon + 1 : start;
  return fmt::format("{}{}{}", address.substr(0, shown), MASK, address.substr(end));
}

std::string mask_parameter(std::string_view parameter, Hide hide) {
  const std::size_t equals = parameter.find('=');
  const std::string_view name = parameter.substr(0, equals);
  if (equals == npos && is_secret_key(name)) return fmt::format("{}={}", name, MASK);
  if (hide == Hide::KnownSecrets && !is_secret_key(name)) return std::string(parameter);
  // A piece without a name may be a token by itself.
  if (equals == npos) return mask_secret_value(parameter);
  return fmt::format("{}={}", name, mask_secret_value(parameter.substr(equals + 1)));
}

std::string mask_url(std::string_view url, Hide hide) {
  url = trim(url);
  const std::size_t mark = url.find('?');
  std::string address = mask_user_information(url.substr(0, mark), hide);
  if (mark == npos) return address;

  std::vector<std::string> parameters;
  for (const std::string_view parameter : split(url.substr(mark + 1), '&')) {
    if (!parameter.empty()) parameters.push_back(mask_parameter(parameter, hide));
  }
  return fmt::format("{}?{}", address, join(parameters, "&"));
}

}  // namespace

bool is_secret_key(std::string_view key) {
  constexpr std::string_view ENDINGS[] = {"_key", "apikey", "authorization", "cookie"};
  std::string name = to_lower(trim(key));
  std::ranges::replace(name, '-', '_');
  return name == "key" || contains_any(name, {"token", "secret", "password"}) ||
         std::ranges::any_of(ENDINGS, [&](auto ending) { return name.ends_with(ending); });
}

std::string mask_secret_value(std::string_view value) {
  constexpr std::size_t SHOWN_AT_EACH_END = 4;
  value = trim(value);
  if (value.empty()) return {};
  if (count_chars(value) <= 2 * SHOWN_AT_EACH_END) return std::string(MASK);
  return fmt::format("{}{}{}", first_chars(value, SHOWN_AT_EACH_END), MASK,
                     last_chars(value, SHOWN_AT_EACH_END));
}

std::map<std::string, std::string> mask_secret_entries(std::map<std::string, std::string> entries) {
  for (auto& [key, value] : entries) {
    if (is_secret_key(key)) value = mask_secret_value(value);
  }
  return entries;
}

std::string mask_url_query_secrets(std::string_view url) {
  return mask_url(url, Hide::KnownSecrets);
}

std::vector<std::string_view> address_passwords(std::string_view text) {
  constexpr std::string_view SLASHES = "://";
  const auto ends_authority = [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || std::string_view("/?#\"'<>`").find(c) != npos;
  };
  std::vector<std::string_view> passwords;
  for (std::size_t slashes = text.find(SLASHES); slashes != npos;
       slashes = text.find(SLASHES, slashes + SLASHES.size())) {
    std::string_view authority = text.substr(slashes + SLASHES.size());
    authority =
        authority.substr(0, std::ranges::find_if(authority, ends_authority) - authority.begin());
    const std::size_t at = authority.rfind('@');
    if (at == npos) continue;
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon != npos && colon + 1 < at) {
      passwords.push_back(authority.substr(colon + 1, at - colon - 1));
    }
  }
  return passwords;
}

std::string mask_address_passwords(std::string_view text) {
  std::string shown;
  std::size_t copied = 0;
  for (const std::string_view password : address_passwords(text)) {
    const auto begin = static_cast<std::size_t>(password.data() - text.data());
    shown.append(text.substr(copied, begin - copied)).append(MASK);
    copied = begin + password.size();
  }
  return shown.append(text.substr(copied));
}

std::string mask_url_for_log(std::string_view url) { return mask_url(url, Hide::AnythingPrivate); }

std::string hide_secret(std::string_view text, std::string_view secret) {
  constexpr std::size_t MIN_SECRET_SIZE = 8;
  return secret.size() < MIN_SECRET_SIZE ? std::string(text) : replace_all(text, secret, MASK);
}

}  // namespace zelvane::config
