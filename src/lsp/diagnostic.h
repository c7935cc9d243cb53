#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/fields.h"

namespace zelvane::lsp {

// Both count from 0; `character` is in the server's own units.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t character = 0;

  bool operator==(const Position&) const = default;

  static constexpr auto fields() {
    return std::tuple{field("line", &Position::line).required(),
                      field("character", &Position::character).required()};
  }
};

struct Range {
  Position start;
  Position end;

  bool operator==(const Range&) const = default;

  static constexpr auto fields() {
    return std::tuple{field("start", &Range::start).required(),
                      field("end", &Range::end).required()};
  }
};

// The gravest first. The protocol numbers them from 1.
enum class DiagnosticSeverity { Error, Warning, Information, Hint };

constexpr auto enum_names(DiagnosticSeverity) {
  return std::to_array<std::string_view>({"Error", "Warning", "Information", "Hint"});
}

// One problem, as a server reports it.
struct Diagnostic {
  Range range;
  DiagnosticSeverity severity = DiagnosticSeverity::Information;
  std::optional<std::string> code;    // Only a code that is a text is kept.
  std::optional<std::string> source;  // The compiler or linter that found it.
  std::string message;

  bool operator==(const Diagnostic&) const = default;

  static Result<DiagnosticSeverity> read_severity(JsonView value);
  static Result<std::optional<std::string>> read_code(JsonView value);

  static constexpr auto fields() {
    return std::tuple{field("range", &Diagnostic::range).required(),
                      field("severity", &Diagnostic::severity).read_with(read_severity),
                      field("code", &Diagnostic::code).read_with(read_code),
                      field("source", &Diagnostic::source),
                      field("message", &Diagnostic::message).required()};
  }
};

// By the path of a file, or the URI of any other document.
using DiagnosticsByFile = std::map<std::string, std::vector<Diagnostic>>;

// Adds to `list` those of `more` that it did not hold yet, as two reports may name the same
// problem.
void add_missing(std::vector<Diagnostic>& list, const std::vector<Diagnostic>& more);

// One problem, as it is shown.
struct DiagnosticItem {
  DiagnosticSeverity severity = DiagnosticSeverity::Information;
  std::string file;
  std::uint64_t line = 1;  // Both count from 1.
  std::uint64_t column = 1;
  std::string message;
  std::optional<std::string> source;
  std::optional<std::string> code;
};

struct DiagnosticSummary {
  std::vector<DiagnosticItem> items;  // By severity, then file, then line.

  std::size_t count(DiagnosticSeverity severity) const;
};

DiagnosticSummary format_diagnostics(DiagnosticsByFile diagnostics);

}  // namespace zelvane::lsp
