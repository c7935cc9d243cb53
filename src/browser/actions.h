#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"

// The actions that a worker performs, and what is kept of their results.
namespace zelvane::browser {

std::vector<std::string> action_names();
std::string normalize_action(std::string_view action);
bool is_action(std::string_view normalized);

// The known actions of a configured list, normalised and sorted. Others are logged and dropped.
std::vector<std::string> filter_browser_actions(const std::vector<std::string>& entries,
                                                std::string_view list_name);

// An object with exactly the keys of `action`, a known one: null where the worker gave nothing, and
// long texts cut. A `page_reset` note of the worker is kept too.
Json format_browser_result(std::string_view action, const Json& result);

}  // namespace zelvane::browser
