// Remembered values and the ways a text spells them. The configuration's secrets are remembered
// for the life of the process, and each is found however many of its characters a text escapes:
// percent-encoding (`%2B`, `%2b`), JSON's escapes (`\u002b`, `\/`, `\"`, `\\`, their backslashes
// doubled as often as JSON text is quoted in JSON text) and HTML's numeric references (`&#43;`,
// `&#x2B;`). What is hidden is the secret as spelt, and no word beside it.
#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "base/secret_spans.h"
#include "base/secrets.h"

namespace zelvane::inline base {
namespace scrub {
namespace {

struct RememberedSecrets {
  std::mutex mutex;
  std::shared_ptr<const SecretList> list = std::make_shared<SecretList>();  // Guarded by mutex.
  // The texts of `list`, to tell a new secret from one already known at once. Guarded by mutex.
  std::unordered_set<std::string> known;
};

// Never destroyed: a log line may still be written while the process exits.
RememberedSecrets& remembered() {
  static auto* secrets = new RememberedSecrets;
  return *secrets;
}

int hex_digit_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return is_hex_digit(c) ? (c | 0x20) - 'a' + 10 : -1;
}

// The value of the `count` hexadecimal digits at `at`; -1 where they are not all there.
int hex_value(std::string_view text, std::size_t at, std::size_t count) {
  if (text.size() - std::min(text.size(), at) < count) return -1;
  int value = 0;
  for (std::size_t index = at; index < at + count; ++index) {
    const int digit = hex_digit_value(text[index]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// `&#43;` or `&#x2B;` at `at`, of a character of ASCII.
Spelt html_reference_at(std::string_view text, std::size_t at) {
  constexpr std::size_t LONGEST = 10;  // "&#x00002B;"
  if (!is_at(text, at, "&#")) return {};
  const std::size_t close = text.substr(at, LONGEST).find(';');
  if (close == std::string_view::npos) return {};
  std::string_view digits = text.substr(at + 2, close - 2);
  const bool hex = !digits.empty() && (digits.front() | 0x20) == 'x';
  if (hex) digits.remove_prefix(1);
  if (digits.empty()) return {};
  int value = 0;
  for (const char c : digits) {
    const int digit = hex ? hex_digit_value(c) : (is_ascii_digit(c) ? c - '0' : -1);
    if (digit < 0) return {};
    value = value * (hex ? 16 : 10) + digit;
  }
  return value < 0x80 ? Spelt{static_cast<char>(value), close + 1} : Spelt{};
}

// The number of backslashes that begin at `at`, or end at `end`. JSON text inside JSON text, as a
// tool's result quotes a command's output, doubles each escape's backslash, and so on.
std::size_t backslashes_from(std::string_view text, std::size_t at) {
  return run_length(text, at, [](char c) { return c == '\\'; });
}

std::size_t backslashes_until(std::string_view text, std::size_t end) {
  std::size_t count = 0;
  while (count < end && text[end - 1 - count] == '\\') ++count;
  return count;
}

// A JSON escape whose backslashes run from `at` for `count` bytes: `\u002b`, `\/`, `\"` or `\\`.
Spelt json_escape_after(std::string_view text, std::size_t at, std::size_t count) {
  const std::size_t next = at + count;
  if (next < text.size() && (text[next] == '/' || text[next] == '"')) {
    return {text[next], count + 1};
  }
  if (const int value = next < text.size() && text[next] == 'u' ? hex_value(text, next + 1, 4) : -1;
      value >= 0 && value < 0x80) {
    return {static_cast<char>(value), count + 5};
  }
  return count >= 2 ? Spelt{'\\', 2} : Spelt{};
}

// The character at `at`, escaped or as it is.
Spelt spelt_at(std::string_view text, std::size_t at) {
  if (const Spelt escaped = escape_at(text, at); escaped.length > 0) return escaped;
  return at < text.size() ? Spelt{text[at], 1} : Spelt{};
}

std::uint64_t gram_of(std::string_view bytes) {
  std::uint64_t gram = 0;
  std::memcpy(&gram, bytes.data(), GRAM);
  return gram;
}

// Whether a stretch holds what may begin or end an escape; one without any is spelt as it is.
bool holds_escape(std::string_view bytes) {
  return std::ranges::any_of(bytes, [](char c) { return is_one_of_characters(c, "%\\&;"); });
}

// The two hexadecimal digits of `c`, as an escape writes them.
std::string hex_of(char c) {
  constexpr std::string_view DIGITS = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  return {DIGITS[byte >> 4], DIGITS[byte & 0xF]};
}

// Whether `digits` is a start of `number` written with any leading zeros.
bool begins_number(std::string_view digits, std::string_view number) {
  while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
  return digits.size() <= number.size() &&
         equals_ignore_ascii_case(digits, number.substr(0, digits.size()));
}

// Whether `digits` is an end of `number` written with any leading zeros.
bool ends_number(std::string_view digits, std::string_view number) {
  if (digits.size() <= number.size()) {
    return equals_ignore_ascii_case(digits, number.substr(number.size() - digits.size()));
  }
  const std::string_view zeros = digits.substr(0, digits.size() - number.size());
  return std::ranges::all_of(zeros, [](char c) { return c == '0'; }) &&
         equals_ignore_ascii_case(digits.substr(zeros.size()), number);
}

bool all_of_digits(std::string_view text, bool hex) {
  return std::ranges::all_of(text,
                             [&](char c) { return hex ? is_hex_digit(c) : is_ascii_digit(c); });
}

}  // namespace

std::shared_ptr<const SecretList> remembered_secrets() {
  RememberedSecrets& secrets = remembered();
  const std::lock_guard lock(secrets.mutex);
  return secrets.list;
}

// The escaped character that begins at `at`, if one does.
Spelt escape_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return {};
  switch (text[at]) {
    case '%':
      if (const int value = hex_value(text, at + 1, 2); value >= 0) {
        return {static_cast<char>(value), 3};
      }
      return {};
    case '\\':
      return json_escape_after(text, at, backslashes_from(text, at));
    case '&':
      return html_reference_at(text, at);
    default:
      return {};
  }
}

// The escaped character that ends at `end`, if one does.
Spelt escape_before(std::string_view text, std::size_t end) {
  if (end == 0) return {};
  const char last = text[end - 1];
  if (last == ';') {
    constexpr std::size_t LONGEST = 10;
    const std::size_t from = end - std::min(end, LONGEST);
    const std::size_t ampersand = text.substr(from, end - from).rfind("&#");
    if (ampersand == std::string_view::npos) return {};
    const Spelt spelt = html_reference_at(text, from + ampersand);
    return from + ampersand + spelt.length == end ? spelt : Spelt{};
  }
  if (end >= 3 && text[end - 3] == '%') {
    if (const Spelt spelt = escape_at(text, end - 3); spelt.length == 3) return spelt;
  }
  if (end >= 6 && text[end - 5] == 'u') {
    const std::size_t count = backslashes_until(text, end - 5);
    if (const Spelt spelt = count > 0 ? json_escape_after(text, end - 5 - count, count) : Spelt{};
        spelt.length == count + 5) {
      return spelt;
    }
  }
  if (last == '/' || last == '"') {
    const std::size_t count = backslashes_until(text, end - 1);
    return count > 0 ? Spelt{last, count + 1} : Spelt{};
  }
  return last == '\\' && end >= 2 && text[end - 2] == '\\' ? Spelt{'\\', 2} : Spelt{};
}

Match spelt_from(std::string_view text, std::size_t at, std::string_view wanted) {
  std::size_t matched = 0;
  for (; matched < wanted.size() && at < text.size(); ++matched) {
    const char c = wanted[matched];
    if (const Spelt escaped = escape_at(text, at); escaped.length > 0 && escaped.byte == c) {
      at += escaped.length;
    } else if (text[at] == c) {
      ++at;
    } else {
      break;
    }
  }
  return {at, matched};
}

Match spelt_until(std::string_view text, std::size_t end, std::string_view wanted) {
  std::size_t matched = 0;
  for (; matched < wanted.size() && end > 0; ++matched) {
    const char c = wanted[wanted.size() - 1 - matched];
    if (const Spelt escaped = escape_before(text, end); escaped.length > 0 && escaped.byte == c) {
      end -= escaped.length;
    } else if (text[end - 1] == c) {
      --end;
    } else {
      break;
    }
  }
  return {end, matched};
}

bool is_gram(const SecretList& secrets, std::string_view bytes) {
  return bytes.size() == GRAM && std::ranges::binary_search(secrets.grams, gram_of(bytes));
}

std::string characters_from(std::string_view text, std::size_t at) {
  if (const std::string_view plain = text.substr(at, GRAM); !holds_escape(plain)) {
    return std::string(plain);
  }
  std::string characters;
  while (characters.size() < GRAM && at < text.size()) {
    const Spelt spelt = spelt_at(text, at);
    characters += spelt.byte;
    at += spelt.length;
  }
  return characters;
}

std::string characters_until(std::string_view text, std::size_t end) {
  // An escape may begin before the last GRAM bytes, and end among them.
  constexpr std::size_t LONGEST_ESCAPE = 10;
  const std::size_t begin = end - std::min(end, GRAM);
  const std::size_t looked = end - std::min(end, GRAM + LONGEST_ESCAPE);
  if (!holds_escape(text.substr(looked, end - looked))) {
    return std::string(text.substr(begin, end - begin));
  }
  std::string characters;
  while (characters.size() < GRAM && end > 0) {
    const Spelt escaped = escape_before(text, end);
    characters += escaped.length > 0 ? escaped.byte : text[end - 1];
    end -= std::max<std::size_t>(escaped.length, 1);
  }
  std::ranges::reverse(characters);
  return characters;
}

void add_remembered(std::string_view text, const Hits& hits, const SecretList& secrets,
                    Spans& spans) {
  for (const Hit& hit : hits) {
    if ((hit.begins & REMEMBERED) == 0) continue;
    // The longest found here holds any shorter one that is found here too.
    for (const std::string& secret : secrets.texts) {
      if (const Match match = spelt_from(text, hit.at, secret); match.matched == secret.size()) {
        spans.push_back({hit.at, match.end});
        break;
      }
    }
  }
}

bool begins_escape_of(std::string_view part, char c) {
  if (part.empty() || static_cast<unsigned char>(c) >= 0x80) return false;
  const std::string hex = hex_of(c);
  switch (part.front()) {
    case '%':
      // "%" or "%2" of "%2B".
      return part.size() == 1 ||
             (part.size() == 2 && equals_ignore_ascii_case(part.substr(1), hex.substr(0, 1)));
    case '&': {
      // "&", "&#", "&#4" of "&#43;", "&#x", "&#x2" of "&#x2B;".
      std::string_view rest = part.substr(1);
      if (rest.empty()) return true;
      if (rest.front() != '#') return false;
      rest.remove_prefix(1);
      const bool is_hex = !rest.empty() && (rest.front() | 0x20) == 'x';
      if (is_hex) rest.remove_prefix(1);
      return all_of_digits(rest, is_hex) &&
             begins_number(rest, is_hex ? hex : std::to_string(static_cast<int>(c)));
    }
    case '\\': {
      // Backslashes, then "u" and up to three of the digits of "u002b".
      std::string_view rest = part.substr(run_length(part, 0, [](char b) { return b == '\\'; }));
      if (rest.empty()) return true;
      if (rest.front() != 'u' || rest.size() > 4) return false;
      return equals_ignore_ascii_case(rest.substr(1), ("00" + hex).substr(0, rest.size() - 1));
    }
    default:
      return false;
  }
}

bool ends_escape_of(std::string_view part, char c) {
  if (part.empty() || static_cast<unsigned char>(c) >= 0x80) return false;
  const std::string hex = hex_of(c);
  if (part.back() == ';') {
    // Of "&#43;" or "&#x2B;", cut after its ampersand at least.
    std::string_view digits = part.substr(0, part.size() - 1);
    if (digits.empty()) return true;
    const bool marked = digits.front() == '#';
    if (marked) digits.remove_prefix(1);
    const bool is_hex = !digits.empty() && (digits.front() | 0x20) == 'x';
    if (is_hex) digits.remove_prefix(1);
    if (digits.empty()) return false;
    const std::string decimal = std::to_string(static_cast<int>(c));
    if (is_hex || !marked) {
      if (all_of_digits(digits, true) && ends_number(digits, hex)) return true;
      if (is_hex) return false;
    }
    return all_of_digits(digits, false) && ends_number(digits, decimal);
  }
  // Of "%2B" ("B", "2B") or of "\u002B" ("B" up to "u002B").
  if (part.size() <= 2 && ends_number(part, hex)) return true;
  const std::string json = "u00" + hex;
  return part.size() <= json.size() && part.front() != 'U' &&
         equals_ignore_ascii_case(part, std::string_view(json).substr(json.size() - part.size()));
}

}  // namespace scrub

using namespace scrub;

std::vector<std::string> quoted_forms(std::string_view secret) {
  constexpr std::string_view UNRESERVED = "-._~";
  std::string upper;
  std::string lower;
  std::string json;
  std::string json_slashes;
  for (const char c : secret) {
    if (is_ascii_alnum(c) || UNRESERVED.find(c) != std::string_view::npos) {
      upper += c;
      lower += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      upper += fmt::format("%{:02X}", byte);
      lower += fmt::format("%{:02x}", byte);
    }
    const bool escaped = c == '"' || c == '\\';
    json.append(escaped ? "\\" : "").push_back(c);
    json_slashes.append(escaped || c == '/' ? "\\" : "").push_back(c);
  }
  std::vector<std::string> forms{std::string(secret), upper, lower, json, json_slashes};
  std::ranges::sort(forms);
  forms.erase(std::ranges::unique(forms).begin(), forms.end());
  return forms;
}

namespace {

// The pairs of bytes that may begin `secret` in a text, its first characters escaped or not.
void add_starts_of(std::string_view secret, PairTable& table) {
  const char first = secret[0];
  for (const char second : {secret[1], '%', '\\', '&'}) table.add(first, second, REMEMBERED);
  constexpr std::string_view HEX = "0123456789abcdef";
  const char high = HEX[static_cast<unsigned char>(first) >> 4];
  table.add('%', high, REMEMBERED);
  table.add('%', static_cast<char>(std::toupper(static_cast<unsigned char>(high))), REMEMBERED);
  for (const char second : {'u', '/', '"', '\\'}) table.add('\\', second, REMEMBERED);
  table.add('&', '#', REMEMBERED);
}

}  // namespace

void remember_secrets(const std::vector<std::string>& values) {
  RememberedSecrets& secrets = remembered();
  const std::lock_guard lock(secrets.mutex);
  // Scrubs in flight keep the list they took; the new one is made once, for all that is new.
  std::shared_ptr<SecretList> list;
  for (const std::string& each : values) {
    const std::string_view value = trim(each);
    if (value.size() < SHORTEST_REMEMBERED || !secrets.known.emplace(value).second) continue;
    if (!list) list = std::make_shared<SecretList>(*secrets.list);
    list->texts.emplace_back(value);
    add_starts_of(value, list->table);
    for (std::size_t at = 0; at + GRAM <= value.size(); ++at) {
      list->grams.push_back(gram_of(value.substr(at)));
    }
  }
  if (!list) return;
  std::ranges::stable_sort(list->texts, std::greater(), &std::string::size);
  std::ranges::sort(list->grams);
  list->grams.erase(std::ranges::unique(list->grams).begin(), list->grams.end());
  secrets.list = std::move(list);
}

void remember_secret(std::string_view value) { remember_secrets({std::string(value)}); }

}  // namespace zelvane::inline base
