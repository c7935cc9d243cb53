#include "agent/rules.h"

#include "base/text.h"
#include "base/utf8.h"
#include "config/paths.h"

namespace zelvane::agent {
namespace {

constexpr std::string_view AGENTS_FILE = "AGENTS.md";

bool is_rule_file(const fs::path& path) {
  const fs::path name = path.filename();
  return name.extension() == ".md" && name != AGENTS_FILE && is_valid_utf8(name.native()) &&
         is_plain_file(path);
}

void add_rule(RuleRegistry& rules, const std::string& id, const fs::path& path, RuleSource source) {
  rules[id] = {.id = id, .name = path.filename(), .path = path, .source = source};
}

void scan_rules_dir(RuleRegistry& rules, const fs::path& folder, RuleSource source,
                    std::string_view label) {
  const auto entries = list_folder(folder);
  if (!entries) return;
  for (const fs::path& path : *entries) {
    if (!is_rule_file(path)) continue;
    add_rule(rules, fmt::format("{}:{}", label, path.stem().native()), path, source);
  }
}

}  // namespace

RuleRegistry load_rules(const Environment& environment) {
  const fs::path user_folder = config::app_dir(config::AppDirKind::Config, environment);
  const fs::path workspace = current_dir_or_dot();
  RuleRegistry rules;
  scan_rules_dir(rules, user_folder / "rules", RuleSource::User, "user");
  add_rule(rules, std::string(AGENTS_RULE_ID), workspace / AGENTS_FILE, RuleSource::Agents);
  scan_rules_dir(rules, workspace / ".zelv" / "rules", RuleSource::Project, "project");
  return rules;
}

const RuleEntry* find_rule(const RuleRegistry& rules, std::string_view id) {
  const auto found = rules.find(id);
  return found == rules.end() ? nullptr : &found->second;
}

std::string render_rule_instruction(const RuleRegistry& rules,
                                    std::optional<std::string_view> selected_id) {
  const RuleEntry* rule = find_rule(rules, selected_id.value_or(AGENTS_RULE_ID));
  if (!rule) return {};
  const auto text = read_text_file(rule->path);
  if (!text) return {};
  return fmt::format("\n\n<rule_instruction id=\"{}\" name=\"{}\">\n{}\n</rule_instruction>",
                     rule->id, rule->name, trim(*text));
}

}  // namespace zelvane::agent
