#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "providers/tool_definitions.h"
#include "tools/core_tool.h"

namespace zelvane::agent {

// The tool definitions that go with every request, and what they add to its input.
struct ToolOffer {
  explicit ToolOffer(const std::vector<Json>& tool_definitions);

  providers::ToolDefinitions definitions;
  std::uint32_t estimated_tokens = 0;
};

// How many tokens a model may write in one reply.
struct OutputLimit {
  std::uint64_t tokens = 0;
  bool configured = false;  // By a provider entry; otherwise it is the catalog's.
};

// The model whose output limit bounds what one call can hold.
struct WriteBudget {
  std::string_view provider_id;
  std::string_view model;
  OutputLimit output_limit;
};

// The definitions of `tools`. That of core_write also says how much text fits into one call, since
// a call that the output limit cuts off is not even JSON.
std::vector<Json> core_write_budget_hint(const tools::ToolList& tools, const WriteBudget& budget);

}  // namespace zelvane::agent
