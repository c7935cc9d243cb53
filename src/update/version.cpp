#include "update/version.h"

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <tuple>

#include "base/text.h"

namespace zelvane::update {
namespace {

// One dot-separated piece of a pre-release or of build metadata.
struct Identifier {
  std::string_view text;

  bool is_numeric() const { return std::ranges::all_of(text, is_ascii_digit); }

  // Numbers come before words. They may be of any length, so they are compared as digits.
  auto rank() const {
    if (!is_numeric()) return std::tuple(true, std::size_t{0}, text, text.size());
    const auto digits = text.substr(std::min(text.find_first_not_of('0'), text.size()));
    return std::tuple(false, digits.size(), digits, text.size());
  }

  auto operator<=>(const Identifier& other) const { return rank() <=> other.rank(); }
};

// Ordered by its members, from the first to the last.
struct SemanticVersion {
  std::array<std::uint64_t, 3> numbers{};
  bool is_release = true;
  std::vector<Identifier> pre_release;
  std::vector<Identifier> build;

  auto operator<=>(const SemanticVersion&) const = default;
};

bool has_leading_zero(const Identifier& identifier) {
  return identifier.is_numeric() && identifier.text.size() > 1 && identifier.text.front() == '0';
}

std::string_view strip_version_prefix(std::string_view text) {
  text = trim(text);
  return text.substr(std::min(text.find_first_not_of("vV"), text.size()));
}

// Cuts `text` at its first `mark` and reads what followed; false when that is malformed.
bool take_identifiers(std::string_view& text, char mark, std::vector<Identifier>& identifiers) {
  const std::size_t position = text.find(mark);
  if (position == std::string_view::npos) return true;
  const auto is_allowed = [](char c) { return is_ascii_alnum(c) || c == '-'; };
  for (const std::string_view piece : split(text.substr(position + 1), '.')) {
    if (piece.empty() || !std::ranges::all_of(piece, is_allowed)) return false;
    identifiers.push_back({piece});
  }
  text = text.substr(0, position);
  return true;
}

// A missing minor or patch number counts as 0.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  text = strip_version_prefix(text);
  SemanticVersion version;
  if (!take_identifiers(text, '+', version.build) ||
      !take_identifiers(text, '-', version.pre_release) ||
      std::ranges::any_of(version.pre_release, has_leading_zero)) {
    return std::nullopt;
  }
  version.is_release = version.pre_release.empty();

  const auto parts = split(text, '.');
  if (parts.size() > version.numbers.size()) return std::nullopt;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    const auto number = parse_number<std::uint64_t>(parts[index]);
    if (!number || has_leading_zero({parts[index]})) return std::nullopt;
    version.numbers[index] = *number;
  }
  return version;
}

// Anything but a number counts as 0. Trailing zeros are dropped, so "1.2.0" equals "1.2".
std::vector<std::uint32_t> dotted_numbers(std::string_view text) {
  text = strip_version_prefix(text);
  std::vector<std::uint32_t> numbers;
  for (const std::string_view part : split(text.substr(0, text.find_first_of("-+")), '.')) {
    numbers.push_back(parse_number<std::uint32_t>(part).value_or(0));
  }
  while (!numbers.empty() && numbers.back() == 0) numbers.pop_back();
  return numbers;
}

}  // namespace

bool is_newer_version(std::string_view candidate, std::string_view current) {
  const auto left = parse_semantic_version(candidate);
  const auto right = parse_semantic_version(current);
  return left && right ? *left > *right : dotted_numbers(candidate) > dotted_numbers(current);
}

}  // namespace zelvane::update
