#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/files.h"
#include "tools/workspace.h"

// Rules are Markdown files of standing instructions; a session's selected rule joins its system
// prompt. Nothing here fails: what cannot be read is left out. Thread-safe.
namespace zelvane::agent {

// The id of the workspace's AGENTS.md, which every registry holds even when there is no such file.
inline constexpr std::string_view AGENTS_RULE_ID = "agents";

enum class RuleSource { Agents, User, Project };

struct RuleEntry {
  std::string id;    // "agents", or like "user:style" and "project:style".
  std::string name;  // The file's name.
  fs::path path;
  RuleSource source = RuleSource::Agents;
  // A workspace's rule is read beneath it, as the file tools read, so that a link in a cloned
  // repository cannot bring a file from elsewhere into the prompt. Null for the user's own rules.
  std::shared_ptr<const tools::WorkspaceFiles> workspace;
};

using RuleRegistry = std::map<std::string, RuleEntry, std::less<>>;  // By id.

// Finds the user's rules and the workspace's, without reading them.
RuleRegistry load_rules(const Environment& environment);

// Null when there is no rule with exactly this id.
const RuleEntry* find_rule(const RuleRegistry& rules, std::string_view id);

// The block for the system prompt, from the file as it is now; empty when the rule is unknown or
// unreadable. Without a selection the rule is AGENTS.md.
std::string render_rule_instruction(const RuleRegistry& rules,
                                    std::optional<std::string_view> selected_id);

}  // namespace zelvane::agent
