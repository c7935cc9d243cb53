#include "agent/tool_offer.h"

#include <algorithm>

#include "agent/token_estimate.h"
#include "base/log.h"
#include "base/saturating.h"
#include "base/text.h"

namespace zelvane::agent {
namespace {

std::string budget_hint(const WriteBudget& budget) {
  const auto [output_tokens, configured] = budget.output_limit;
  const std::string_view source = configured ? "provider_configs" : "config_models";
  // At 1.5 characters a token, with a quarter left for the rest of the reply, a token is 9/8.
  const std::uint64_t safe_chars =
      std::max<std::uint64_t>(saturating_add(output_tokens, output_tokens / 8), 1);

  log::info(
      "[ToolHint] core_write budget: provider={}, model={}, "
      "output_max_tokens={}, source={}, safe_chars={}",
      budget.provider_id, budget.model, output_tokens, source, safe_chars);
  return fmt::format(
      "To avoid truncation and invalid JSON, keep this content <= {} chars per call (derived from "
      "output_max_tokens={} via {}). Split into multiple core_write calls with append=true if "
      R"(needed. Ensure JSON escaping: newlines as \n, quotes as \", backslashes as \\.)",
      safe_chars, output_tokens, source);
}

void extend_content_description(Json& definition, const std::string& hint) {
  Json* node = &definition;
  for (const char* key : {"function", "parameters", "properties", "content", "description"}) {
    if (!node->contains(key)) return;
    node = &(*node)[key];
  }
  const auto* description = node->get_ptr<const std::string*>();
  const std::string_view text = description ? trim(*description) : "";
  *node = text.empty() ? hint : fmt::format("{} {}", text, hint);
}

}  // namespace

ToolOffer::ToolOffer(const std::vector<Json>& tool_definitions)
    : definitions(tool_definitions), estimated_tokens(estimate_json_tokens(definitions.text())) {}

std::vector<Json> core_write_budget_hint(const tools::ToolList& tools, const WriteBudget& budget) {
  std::vector<Json> definitions;
  for (const tools::ToolPtr& tool : tools) {
    Json& definition = definitions.emplace_back(tool->definition());
    if (tool->name() == "core_write") extend_content_description(definition, budget_hint(budget));
  }
  return definitions;
}

}  // namespace zelvane::agent
