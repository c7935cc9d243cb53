/*
 * Turns the diagnostics that servers report into one sorted list for display: the readers check
 * single JSON values, add_missing merges reports, and format_diagnostics flattens them by file.
 */
#include "lsp/diagnostic.h"

#include <algorithm>

#include "base/json_view.h"
#include "base/utf8.h"

namespace zelvane::lsp {

void add_missing(std::vector<Diagnostic>& list, const std::vector<Diagnostic>& more) {
  // Only what `list` held before: one report may name the same problem twice.
  const auto held = std::ssize(list);
  for (const Diagnostic& diagnostic : more) {
    // Worked out anew each time, as push_back may move the elements. A list of A, given A, B and
    // B, becomes A, B, B.
    const auto end = list.begin() + held;
    if (std::find(list.begin(), end, diagnostic) == end) list.push_back(diagnostic);
  }
}

Result<DiagnosticSeverity> Diagnostic::read_severity(JsonView value) {
  if (value.is_null()) return DiagnosticSeverity::Information;
  // Anything but an unsigned number becomes 0 and is rejected with the rest. 1 maps to Error and 4
  // to Hint.
  const std::uint64_t number = value.uint64().value_or(0);
  if (number < 1 || number > 4) return value.reject_type("a severity from 1 to 4");
  return static_cast<DiagnosticSeverity>(number - 1);
}

Result<std::optional<std::string>> Diagnostic::read_code(JsonView value) {
  return std::optional<std::string>(value.string());
}

std::size_t DiagnosticSummary::count(DiagnosticSeverity severity) const {
  return std::ranges::count(items, severity, &DiagnosticItem::severity);
}

DiagnosticSummary format_diagnostics(DiagnosticsByFile diagnostics) {
  DiagnosticSummary summary;
  for (auto& entry : diagnostics) {
    const std::string file = repair_utf8(entry.first);
    for (Diagnostic& each : entry.second) {
      summary.items.push_back({.severity = each.severity,
                               .file = file,
                               .line = each.range.start.line + std::uint64_t{1},
                               .column = each.range.start.character + std::uint64_t{1},
                               .message = std::move(each.message),
                               .source = std::move(each.source),
                               .code = std::move(each.code)});
    }
  }
  // Columns are not compared; problems on the same line with equal severity keep the order they
  // were reported in.
  std::ranges::stable_sort(summary.items, {}, [](const DiagnosticItem& item) {
    return std::tie(item.severity, item.file, item.line);
  });
  return summary;
}

}  // namespace zelvane::lsp
