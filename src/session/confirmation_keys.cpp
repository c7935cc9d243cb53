/*
 * Works out which keys the user must have allowed before a call runs. The mode and the tool's kind
 * decide whether to ask at all, but browser calls also go through the configured command lists.
 * Arguments are parsed only for the tools whose key depends on them.
 */
#include "session/confirmation_keys.h"

#include <algorithm>

#include "base/json_view.h"
#include "base/text.h"
#include "browser/actions.h"

namespace zelvane::session {
namespace {

using Keys = std::vector<std::string>;
using tools::ToolKind;

// A kind missing here is asked about in ReadOnly mode, so a newly added one starts on the strict
// side.
bool only_reads(ToolKind kind) {
  return kind == ToolKind::Read || kind == ToolKind::Search || kind == ToolKind::Think ||
         kind == ToolKind::Todo || kind == ToolKind::Skill;
}

Keys browser_keys(JsonView arguments, bool ask_always, const config::ToolBrowserConfig& settings,
                  browser::SessionUsage& browser) {
  const std::string action = browser::normalize_action(arguments["action"].text());
  const auto names_it = [&](std::string_view entry) {
    return equals_ignore_ascii_case(entry, action);
  };
  const JsonView url = arguments["url"];
  const auto page = browser.page_for(browser.session_key(arguments["session_id"].text()),
                                     url.exists() ? std::optional(url.text()) : std::nullopt);
  const std::string origin = browser::origin_of(page.value_or(""));
  // Tested before the read-only list, so an action named in both still asks.
  if (std::ranges::any_of(settings.need_confirm_commands, names_it)) {
    return {fmt::format("browser:{}@{}", action, origin)};
  }
  if (!ask_always || std::ranges::any_of(settings.safe_read_only_commands, names_it)) return {};
  // A selector is preferred to the url: with selector "#q" the key ends in " #q", without one in
  // the url, and with neither in " *".
  const JsonView selector = arguments["selector"];
  const JsonView target = selector.exists() ? selector : url;
  return {fmt::format("browser:{}@{} {}", action, origin, target.exists() ? target.text() : "*")};
}

}  // namespace

bool asks_before_every_call(tools::ToolKind kind, ApprovalMode mode) {
  return mode == ApprovalMode::ReadOnly && !only_reads(kind);
}

Keys confirmation_keys(const ToolCall& call, ApprovalMode mode,
                       const config::BuiltinConfig& builtin, browser::SessionUsage& browser) {
  const bool ask_always = asks_before_every_call(call.kind, mode);
  JsonDocument document;
  const auto read_arguments = [&] { return document.parse_or_missing(call.arguments); };

  // Stands ahead of the `ask_always` return, because a configured action needs its key in every
  // mode.
  if (call.name == "core_browser") {
    return browser_keys(read_arguments(), ask_always, builtin.core_browser, browser);
  }
  if (!ask_always) return {};
  // The key path of a URL is cut short for display, so many would share it.
  if (call.name == "core_fetch") {
    // Without a string `url` the raw argument text is the key, which keeps differing calls apart.
    return {std::string(read_arguments()["url"].string().value_or(call.arguments))};
  }
  return {std::string(call.approval_key)};
}

}  // namespace zelvane::session
