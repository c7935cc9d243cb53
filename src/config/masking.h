#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

// Hides secrets in values that are shown to the host or logged. Pure functions.
namespace zelvane::config {

inline constexpr std::string_view MASK = "***";

// Whether `getAppConfig` masks a variable, header or query parameter of this name. Front ends save
// what they were shown back, so this stays as narrow as it has been; which names hold a secret for
// every scrub, and for what the configuration's secrets are, is `is_secret_name`.
bool is_secret_key(std::string_view key);

// "abcd***wxyz" for more than 8 characters, "***" for fewer, and nothing for a blank value.
std::string mask_secret_value(std::string_view value);

// A copy with the value of each secret key masked.
std::map<std::string, std::string> mask_secret_entries(std::map<std::string, std::string> entries);

// For display: hides the URL's password and the values of secret query parameters.
std::string mask_url_query_secrets(std::string_view url);

// The password of every address that stands in `text`, as written, such as that of an argument
// "--db=postgres://user:password@host/db". They point into `text`.
std::vector<std::string_view> address_passwords(std::string_view text);

// For display: hides the password of every address that stands in `text`, such as an argument
// "--db=postgres://user:password@host/db"; the rest stays as written.
std::string mask_address_passwords(std::string_view text);

// For logs, which get passed around: hides all user information and every query value.
std::string mask_url_for_log(std::string_view url);

// `text` with "***" for each occurrence of `secret`, unless that is too short to be told from
// ordinary text.
std::string hide_secret(std::string_view text, std::string_view secret);

}  // namespace zelvane::config
