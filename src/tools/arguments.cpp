#include "tools/arguments.h"

#include <algorithm>

#include "base/text.h"
#include "tools/json_repair.h"

namespace zelvane::tools {
namespace {

constexpr std::string_view NO_FORM_FITS = "data did not match any variant of untagged enum Wrapper";

constexpr std::string_view TRUNCATION_HINT =
    " hint=Arguments may be truncated inside a JSON string. Split large text into multiple tool "
    "calls (for core_write: first append=false, then append=true) and ensure JSON escaping "
    R"((\\n, \\", \\\\).)";

bool ended_early(const Error& error) { return error.message().starts_with("EOF while parsing"); }

bool ended_inside_string(const Error& error) {
  return error.message().starts_with("EOF while parsing a string");
}

Result<std::uint64_t> parse_count(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  if (const auto count = parse_number<std::uint64_t>(text)) return *count;
  if (text.size() > 1 && text.starts_with('+')) text.remove_prefix(1);
  if (std::ranges::all_of(text, is_ascii_digit)) {
    return fail("number too large to fit in target type");
  }
  return fail("invalid digit found in string");
}

}  // namespace

Result<std::uint64_t> read_count(JsonView value) {
  if (const auto count = value.uint64()) return *count;
  if (const auto text = value.string()) return parse_count(*text);
  return fail("{}", NO_FORM_FITS);
}

Result<std::optional<std::uint64_t>> read_optional_count(JsonView value) {
  if (value.is_null()) return std::optional<std::uint64_t>();
  TRY(const std::uint64_t count, read_count(value));
  return std::optional(count);
}

Result<bool> read_flag(JsonView value) {
  if (const auto flag = value.boolean()) return *flag;
  if (!value.is_string()) return fail("{}", NO_FORM_FITS);
  const std::string word = to_lower(value.text());
  if (is_one_of(word, {"true", "yes", "1"})) return true;
  if (is_one_of(word, {"false", "no", "0"})) return false;
  return fail("invalid boolean string: {}", value.text());
}

Result<JsonView> parse_repairing(JsonDocument& document, std::string_view arguments) {
  const std::string_view text = strip_code_fences(arguments);
  auto as_written = document.parse(text);
  if (as_written) return as_written;

  const std::string repaired_text = remove_trailing_commas(escape_json_control_chars(text));
  auto repaired = document.parse(repaired_text);
  if (repaired) return repaired;

  if (ended_early(repaired.error())) {
    if (const auto closed_text = close_unbalanced_json(repaired_text)) {
      if (auto closed = document.parse(remove_trailing_commas(*closed_text))) return closed;
    }
  }
  return fail(ErrorKind::Malformed,
              "Failed to parse tool arguments. first_error={}; after_repair_error={}{}",
              as_written.error(), repaired.error(),
              ended_inside_string(repaired.error()) ? TRUNCATION_HINT : "");
}

}  // namespace zelvane::tools
