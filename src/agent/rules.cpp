/*
 * Registers rules by listing folders, then turns one entry at a time into a prompt block. Loading
 * records only ids and paths; the text is opened, cut to its limit and wrapped at each render, so
 * later edits show up. Workspace entries share one handle and are opened through it, while the
 * user's own are opened by path.
 */
#include "agent/rules.h"

#include <fcntl.h>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/paths.h"
#include "config/tool_settings.h"

namespace zelvane::agent {
namespace {

constexpr std::string_view AGENTS_FILE = "AGENTS.md";

// The name must be valid UTF-8, as ids are built from it. A file called just ".md" has no
// extension by std::filesystem's rules and is skipped.
bool is_rule_file(const fs::path& path) {
  const fs::path name = path.filename();
  return name.extension() == ".md" && name != AGENTS_FILE && is_valid_utf8(name.native()) &&
         is_plain_file(path);
}

using Workspace = std::shared_ptr<const tools::WorkspaceFiles>;

void add_rule(RuleRegistry& rules, const std::string& id, const fs::path& path, RuleSource source,
              const Workspace& workspace) {
  rules[id] = {
      .id = id, .name = path.filename(), .path = path, .source = source, .workspace = workspace};
}

void scan_rules_dir(RuleRegistry& rules, const fs::path& folder, RuleSource source,
                    std::string_view label, const Workspace& workspace) {
  const auto entries = list_folder(folder);
  if (!entries) return;
  for (const fs::path& path : *entries) {
    if (!is_rule_file(path)) continue;
    // With the label "user", style.md becomes "user:style", so a project's style.md cannot
    // overwrite it in the map.
    add_rule(rules, fmt::format("{}:{}", label, path.stem().native()), path, source, workspace);
  }
}

// Where the workspace cannot be opened, none of its rules can be read.
Workspace open_workspace(const Environment& environment) {
  auto files = tools::WorkspaceFiles::open_for(tools::Access::Workspace, environment);
  if (!files) {
    log::warn("The workspace's rules are left out: {}", files.error());
    return nullptr;
  }
  return std::make_shared<const tools::WorkspaceFiles>(std::move(*files));
}

Result<Descriptor> open_rule(const RuleEntry& rule) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; O_NOCTTY keeps a terminal
  // from becoming the process's controlling one.
  constexpr int FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  if (rule.source == RuleSource::User) return open_file(rule.path, FLAGS);
  // Without an open workspace its entries stay registered, but each read ends here instead of
  // falling back to a plain open.
  if (!rule.workspace) return fail(Error::from_errno(EXDEV));
  return rule.workspace->open(rule.path, FLAGS);
}

// A rule goes into every request: past the limit, only its lines within it are read, and the
// model is told that the rest is left out.
Result<std::string> read_rule(const RuleEntry& rule) {
  constexpr std::size_t LIMIT = config::MAX_INSTRUCTION_FILE_SIZE;
  TRY(const Descriptor file, open_rule(rule));
  TRY(TextStart start, read_text_start(file, LIMIT));
  if (start.is_whole) return std::move(start.text);
  log::warn("Rule file {} is larger than {} bytes; only its first lines are used",
            path_text(rule.path), LIMIT);
  // The cut can fall inside a line or a UTF-8 character, so whatever follows the last newline
  // goes: "ab\ncd" keeps "ab\n". With no newline, only the notice remains.
  const std::size_t line_end = start.text.rfind('\n');
  start.text.resize(line_end == std::string::npos ? 0 : line_end + 1);
  start.text += fmt::format("[The rest of {} is left out: the file is larger than {} bytes.]",
                            rule.name, LIMIT);
  return std::move(start.text);
}

// Whether a workspace's rule that could not be read is there only by way of a link that leaves.
bool leads_outside(const RuleEntry& rule) {
  // Looks the same path up twice, plainly and through the workspace; the answer is yes only when
  // the first succeeds and the second fails.
  return rule.source != RuleSource::User && rule.workspace && file_status(rule.path) &&
         !rule.workspace->status(rule.path);
}

}  // namespace

RuleRegistry load_rules(const Environment& environment) {
  const fs::path user_folder = config::app_dir(config::AppDirKind::Config, environment);
  const fs::path root = current_dir_or_dot();
  const Workspace workspace = open_workspace(environment);
  RuleRegistry rules;
  scan_rules_dir(rules, user_folder / "rules", RuleSource::User, "user", nullptr);
  add_rule(rules, std::string(AGENTS_RULE_ID), root / AGENTS_FILE, RuleSource::Agents, workspace);
  scan_rules_dir(rules, root / ".zelv" / "rules", RuleSource::Project, "project", workspace);
  return rules;
}

const RuleEntry* find_rule(const RuleRegistry& rules, std::string_view id) {
  const auto found = rules.find(id);
  return found == rules.end() ? nullptr : &found->second;
}

std::string render_rule_instruction(const RuleRegistry& rules,
                                    std::optional<std::string_view> selected_id) {
  // Only an absent selection falls back to AGENTS.md; an unknown id gives an empty string.
  const RuleEntry* rule = find_rule(rules, selected_id.value_or(AGENTS_RULE_ID));
  if (!rule) return {};
  const auto text = read_rule(*rule);
  if (!text) {
    if (leads_outside(*rule)) {
      log::warn("Rule file {} is a link that leads outside the workspace; it is left out",
                path_text(rule->path));
    }
    return {};
  }
  return fmt::format("\n\n<rule_instruction id=\"{}\" name=\"{}\">\n{}\n</rule_instruction>",
                     rule->id, rule->name, trim(*text));
}

}  // namespace zelvane::agent
