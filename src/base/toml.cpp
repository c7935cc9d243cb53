/*
 * Parses a TOML document and walks its tree once, writing JSON as it goes. Before each value it
 * adds line feeds until the output has reached the value's source line. Parse errors, which the
 * library throws, and refused values both come back as a failure with line and column.
 */
#include "base/toml.h"

#include <toml++/toml.h>

#include <algorithm>

namespace zelvane::inline base {
namespace {

Failure fail_at(const toml::source_region& region, std::string_view problem) {
  return fail(ErrorKind::Malformed, "{} at line {} column {}", problem, region.begin.line,
              region.begin.column);
}

class Transcriber {
 public:
  Result<void> write(const toml::node& node) {
    for (; line_ < node.source().begin.line; ++line_) text_ += '\n';
    return node.visit([this](const auto& value) { return write_content(value); });
  }

  std::string take() { return std::move(text_); }

 private:
  Result<void> write_content(const toml::table& table) {
    // The library keeps a table's members sorted by key.
    std::vector<std::pair<std::string_view, const toml::node*>> members;
    for (const auto& [key, value] : table) members.emplace_back(key.str(), &value);
    // Lines can be added but not taken back, so members are written in source order; in key order,
    // an early value could land too low.
    std::ranges::sort(members, {},
                      [](const auto& member) { return member.second->source().begin.line; });

    text_ += '{';
    // The exchange gives an empty separator the first time and a comma from then on.
    for (std::string_view separator; const auto& [key, value] : members) {
      text_.append(std::exchange(separator, ",")).append(write_json_text(key)).append(":");
      TRY(write(*value));
    }
    text_ += '}';
    return {};
  }

  Result<void> write_content(const toml::array& array) {
    text_ += '[';
    for (std::string_view separator; const toml::node& element : array) {
      text_ += std::exchange(separator, ",");
      TRY(write(element));
    }
    text_ += ']';
    return {};
  }

  template <class T>
  Result<void> write_content(const toml::value<T>& scalar) {
    // Integers, floats, booleans and strings pass; the library's other value types are its dates
    // and times.
    if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
      text_ += write_json_text(scalar.get());
      return {};
    } else {
      return fail_at(scalar.source(), "dates and times are not supported");
    }
  }

  std::string text_;
  toml::source_index line_ = 1;
};

}  // namespace

Result<std::string> toml_to_json_text(std::string_view document) {
  try {
    Transcriber transcriber;
    TRY(transcriber.write(toml::parse(document)));
    return transcriber.take();
  } catch (const toml::parse_error& error) {
    return fail_at(error.source(), error.description());
  }
}

}  // namespace zelvane::inline base
