#pragma once

#include <string>

#include "api/job.h"
#include "api/session_handle.h"

// Running a prompt, and the two ways to reach into a running one. Both of those act before they
// return, so neither waits for a thread.
namespace zelvane::api {

struct CoreExecuteResult {
  std::string content;
  bool tools_used = false;

  static constexpr auto fields() {
    return std::tuple{field("content", &CoreExecuteResult::content),
                      field("toolsUsed", &CoreExecuteResult::tools_used)};
  }
};

struct CoreConfirmDecision {
  std::string request_id;
  std::string decision;

  static constexpr std::string_view NAME = "CoreConfirmDecision";
  static constexpr auto fields() {
    return std::tuple{field("requestId", &CoreConfirmDecision::request_id),
                      field("decision", &CoreConfirmDecision::decision)};
  }
};

Job<CoreExecuteResult> execute(const SessionHandle& handle, std::string prompt);
Job<void> cancel(const SessionHandle& handle);
Job<void> confirm_tool(const SessionHandle& handle, const CoreConfirmDecision& answer);

}  // namespace zelvane::api
