#pragma once

#include <algorithm>
#include <chrono>

#include "testing/expect.h"
#include "testing/sandbox.h"
#include "tools/builtin_tools.h"

namespace zelvane::testing {

// Calls the built-in tools by name in a temporary workspace.
class ToolFixture : public ::testing::Test {
 protected:
  tools::ToolPtr tool(std::string_view name) {
    const auto found = std::make_shared<skills::SkillRegistry>(
        skills::scan_skills(sandbox_.context().environment()));
    const tools::ToolList all =
        tools::build_builtin_tools(found, {"switched-off"}, mcp::WorkspaceServers::Started);
    return all.at(std::ranges::find(all, name, &tools::CoreTool::name) - all.begin());
  }

  tools::ToolResult call(std::string_view name, const Json& arguments,
                         tools::Access access = tools::Access::Workspace) {
    return tool(name)->execute(dump_json(arguments), {access, scope_}, sandbox_.context());
  }

  // The absolute form of a path in the workspace.
  std::string absolute(const fs::path& path) const { return sandbox_.workspace() / path; }

  // Dates a file `offset` from now.
  static void date(const fs::path& path, std::chrono::seconds offset) {
    fs::last_write_time(path, fs::file_time_type::clock::now() + offset);
  }

  Sandbox sandbox_;
  tools::SessionScope scope_;
};

inline std::string repeated(std::string_view text, std::size_t count) {
  std::string whole;
  while (count-- > 0) whole += text;
  return whole;
}

}  // namespace zelvane::testing
