#include "base/surrogates.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

namespace zelvane::inline base {
namespace {

constexpr std::string_view REPLACEMENT = R"(\ufffd)";
constexpr std::size_t ESCAPE_SIZE = REPLACEMENT.size();

enum class Half { Neither, High, Low };

// Which half of a pair the escape at the start of `text` stands for.
Half half_at(std::string_view text) {
  if (text.size() < ESCAPE_SIZE || !text.starts_with(R"(\u)")) return Half::Neither;
  unsigned unit = 0;
  std::from_chars(text.data() + 2, text.data() + ESCAPE_SIZE, unit, 16);
  if (unit < 0xD800 || unit > 0xDFFF) return Half::Neither;
  return unit < 0xDC00 ? Half::High : Half::Low;
}

struct LoneHalf {
  std::size_t at;  // Where its escape begins.
  Half half;
};

// The escapes in `json` of halves without their partner, in order.
std::vector<LoneHalf> lone_halves(std::string_view json) {
  std::vector<LoneHalf> found;
  for (auto at = json.find('\\'); at != std::string::npos; at = json.find('\\', at + 2)) {
    const std::string_view rest = json.substr(at);
    const Half half = half_at(rest);
    if (half == Half::High && half_at(rest.substr(ESCAPE_SIZE)) == Half::Low) {
      at += ESCAPE_SIZE;
    } else if (half != Half::Neither) {
      found.push_back({at, half});
    }
  }
  return found;
}

// The lone first half that ends a string last in `json`, if there is one.
std::optional<std::size_t> high_half_ending_string(std::string_view json) {
  const std::vector<LoneHalf> halves = lone_halves(json);
  if (halves.empty() || halves.back().half != Half::High) return std::nullopt;
  const std::size_t at = halves.back().at;
  return json.substr(at + ESCAPE_SIZE, 1) == "\"" ? std::optional(at) : std::nullopt;
}

}  // namespace

bool ends_string_with_high_half(std::string_view json) {
  return high_half_ending_string(json).has_value();
}

void join_split_surrogate(std::string& earlier, std::string& later) {
  const auto high = high_half_ending_string(earlier);
  if (!high) return;
  const std::vector<LoneHalf> halves = lone_halves(later);
  if (halves.empty() || halves.front().half != Half::Low) return;
  const std::size_t low = halves.front().at;
  if (low == 0 || later[low - 1] != '"') return;
  later.insert(low, earlier, *high, ESCAPE_SIZE);
  earlier.erase(*high, ESCAPE_SIZE);
}

std::string repair_surrogate_escapes(std::string json) {
  // Stepping over the escaped character keeps the second backslash of "\\" from starting an escape.
  for (auto at = json.find('\\'); at != std::string::npos; at = json.find('\\', at + 2)) {
    const std::string_view rest = std::string_view(json).substr(at);
    const Half half = half_at(rest);
    if (half == Half::High && half_at(rest.substr(ESCAPE_SIZE)) == Half::Low) {
      at += ESCAPE_SIZE;
    } else if (half != Half::Neither) {
      json.replace(at, ESCAPE_SIZE, REPLACEMENT);
    }
  }
  return json;
}

}  // namespace zelvane::inline base
