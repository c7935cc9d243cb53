#include "skills/registry.h"

#include <algorithm>
#include <map>

#include "base/log.h"
#include "base/text.h"
#include "config/paths.h"

namespace zelvane::skills {
namespace {

constexpr std::string_view SKILL_FILE = "SKILL.md";

void load_entry(const fs::path& entry, SkillOrigin origin, std::vector<Skill>& skills) {
  const bool in_folder = is_folder(entry);
  const bool is_skill = in_folder ? path_exists(entry / SKILL_FILE)
                                  : entry.filename() == SKILL_FILE && is_plain_file(entry);
  if (!is_skill) return;

  auto skill = in_folder ? parse_skill_file(entry / SKILL_FILE, entry)
                         : parse_skill_file(entry, std::nullopt);
  if (!skill) {
    log::warn("Failed to parse skill at {}: {}", path_text(entry), skill.error());
    return;
  }
  log::debug("Loaded {} skill '{}' from {}", in_folder ? "directory" : "file", skill->manifest.name,
             path_text(entry));
  skill->origin = origin;
  skills.push_back(std::move(*skill));
}

void scan_root(const fs::path& root, SkillOrigin origin, std::vector<Skill>& skills) {
  if (!path_exists(root)) return;
  log::info("Scanning skills in {}", path_text(root));
  const auto entries = list_folder(root);
  if (!entries) return;
  for (const fs::path& entry : *entries) load_entry(entry, origin, skills);
}

}  // namespace

SkillRegistry::SkillRegistry(std::vector<Skill> skills) {
  std::map<std::string, Skill*> by_name;
  for (Skill& skill : skills) by_name[skill.manifest.name] = &skill;
  for (const auto& [name, skill] : by_name) skills_.push_back(std::move(*skill));
}

const Skill* SkillRegistry::get(std::string_view name) const {
  const auto name_of_skill = [](const Skill& skill) {
    return std::string_view(skill.manifest.name);
  };
  const auto found = std::ranges::lower_bound(skills_, name, {}, name_of_skill);
  return found != skills_.end() && found->manifest.name == name ? &*found : nullptr;
}

SkillRegistry scan_skills(const Environment& environment) {
  std::vector<Skill> skills;
  scan_root(config::app_dir(config::AppDirKind::Config, environment) / "skills", SkillOrigin::User,
            skills);
  scan_root(current_dir_or_dot() / ".zelv" / "skills", SkillOrigin::Workspace, skills);
  return SkillRegistry(std::move(skills));
}

void skills_system_listing(const SkillRegistry& registry, std::span<const std::string> disabled) {
  if (!log::enabled(log::Level::Info)) return;
  log::info("=== System Loaded Skills ===");
  std::size_t enabled_count = 0;
  for (const Skill& skill : registry.list()) {
    const bool enabled = !is_one_of(skill.manifest.name, disabled);
    if (enabled) ++enabled_count;
    log::info("[{}] {} {}", skill.manifest.name, enabled ? "(enabled)" : "(disabled)",
              skill.manifest.description.value_or("No description"));
  }
  const std::size_t total = registry.list().size();
  log::info("=== Total: {} skills (Enabled: {}, Disabled: {}) ===", total, enabled_count,
            total - enabled_count);
}

}  // namespace zelvane::skills
