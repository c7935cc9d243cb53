#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "skills/skill.h"

namespace zelvane::skills {

// The skills that one scan found. Immutable: any thread may read it.
class SkillRegistry {
 public:
  SkillRegistry() = default;
  // Of two skills with one name, the later is kept.
  explicit SkillRegistry(std::vector<Skill> skills);

  // Null unless a skill has exactly this name.
  const Skill* get(std::string_view name) const;
  // Ordered by name, so that a prompt made from it stays the same from run to run.
  std::span<const Skill> list() const { return skills_; }

 private:
  std::vector<Skill> skills_;
};

// Reads the user's skills and then the workspace's, which replace those of the same name. A skill
// that cannot be read is logged and left out.
SkillRegistry scan_skills(const Environment& environment);

// Writes every skill, and whether it is enabled, to the log.
void skills_system_listing(const SkillRegistry& registry, std::span<const std::string> disabled);

}  // namespace zelvane::skills
