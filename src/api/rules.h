#pragma once

#include <string>
#include <vector>

#include "api/job.h"
#include "api/session_handle.h"

// The rules of a live session, which JavaScript also calls guides.
namespace zelvane::api {

struct CoreGuideInfo {
  std::string id;
  std::string name;
  std::string_view description;
  bool is_current = false;
  bool is_default = false;

  static constexpr auto fields() {
    using Self = CoreGuideInfo;
    return std::tuple{field("id", &Self::id), field("name", &Self::name),
                      field("description", &Self::description),
                      field("isCurrent", &Self::is_current), field("isDefault", &Self::is_default)};
  }
};

// The rules found when the session was opened: AGENTS.md, then the rest by name.
Result<std::vector<CoreGuideInfo>> list_available_guides(const std::string& session_id,
                                                         const Context& context);

// Takes any id that is not blank, and makes it the default too.
Job<void> set_rule_for_session(const std::string& session_id, const std::string& rule_id);
// For sessions opened later: a live one always has a rule of its own.
Result<void> set_rule_for_global(const std::string& rule_id, const Context& context);

// Whether the session's rule adds anything to its prompt.
Result<bool> get_rule_status(const SessionHandle& handle);

}  // namespace zelvane::api
