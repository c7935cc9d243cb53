/*
 * Describes the browser's actions in one table, from which names are listed, configured lists are
 * filtered and results are cut to shape. Look-ups compare exactly, so names from outside have to
 * go through `normalize_action` first.
 */
#include "browser/actions.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"

namespace zelvane::browser {
namespace {

constexpr std::size_t MAX_EXTRACTED_CHARS = 20'000;
constexpr std::size_t MAX_VALUE_CHARS = 5'000;

struct Action {
  std::string_view name;
  std::string_view result_keys;  // Besides "action" and "session_id".
};

constexpr auto BROWSER_ACTIONS = std::to_array<Action>({
    {"navigate", "url title"},
    {"click", "url selector"},
    {"type", "url selector"},
    {"extract", "url selector text"},
    {"screenshot", "url size_bytes screenshot_path screenshot_sha256"},
    {"evaluate", "url expression value"},
    {"trace_start", "url started reason"},
    {"trace_stop", "url stopped trace_path trace_size_bytes trace_sha256 reason"},
    {"close", "closed"},
});

// Gives the end iterator for an unknown name, which callers must rule out before using the entry.
auto find_action(std::string_view name) {
  return std::ranges::find(BROWSER_ACTIONS, name, &Action::name);
}

std::string truncate_browser_text(std::string_view text, std::size_t limit) {
  const std::string_view kept = first_chars(text, limit);
  // The marker comes on top of the limit and appears only if something was cut: 20,001 ASCII
  // characters at a limit of 20,000 become 20,000 and the marker.
  return fmt::format("{}{}", kept, kept.size() < text.size() ? "\n... [truncated]" : "");
}

// Chooses by key. A missing "text", or one that is no string, becomes an empty string, where other
// missing keys become null. A "value" is cut only when it is a string; numbers, arrays and objects
// pass whole.
Json kept_value(const Json& result, std::string_view key) {
  const std::string* text = find_string(result, key);
  if (key == "text") return text ? truncate_browser_text(*text, MAX_EXTRACTED_CHARS) : "";
  if (key == "value" && text) return truncate_browser_text(*text, MAX_VALUE_CHARS);
  const Json* value = find_member(result, key);
  return value ? *value : Json();
}

}  // namespace

std::vector<std::string> action_names() {
  std::vector<std::string> names;
  names.reserve(BROWSER_ACTIONS.size());
  for (const Action& action : BROWSER_ACTIONS) names.emplace_back(action.name);
  return names;
}

std::string normalize_action(std::string_view action) { return to_ascii_lower(trim(action)); }

bool is_action(std::string_view normalized) {
  return find_action(normalized) != BROWSER_ACTIONS.end();
}

std::vector<std::string> filter_browser_actions(const std::vector<std::string>& entries,
                                                std::string_view list_name) {
  // The set both sorts and removes duplicates: " Click ", "click" and "fly" give just "click",
  // with a warning for "fly". Blank entries are skipped silently.
  std::set<std::string> known;
  for (const std::string& entry : entries) {
    const std::string action = normalize_action(entry);
    if (is_action(action)) {
      known.insert(action);
    } else if (!action.empty()) {
      log::warn("Ignoring unsupported action '{}' in core_browser.{}", action, list_name);
    }
  }
  return {known.begin(), known.end()};
}

Json format_browser_result(std::string_view action, const Json& result) {
  const Json* reported = find_member(result, "action");
  // The worker's own "action" wins over the argument, but the argument alone selects the keys
  // below.
  Json data = {{"action", reported ? *reported : Json(action)},
               {"session_id", kept_value(result, "session_id")}};
  // The action must be in the table, as the iterator is used unchecked. For "close" the result has
  // "action", "session_id" and "closed"; other keys of the worker are left out.
  for (const std::string_view key : split_words(find_action(action)->result_keys)) {
    data[std::string(key)] = kept_value(result, key);
  }
  // Says that the page the model last saw is gone, whatever the action.
  if (const std::string* reset = find_string(result, "page_reset")) data["page_reset"] = *reset;
  return data;
}

}  // namespace zelvane::browser
