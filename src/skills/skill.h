#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "config/mcp_server.h"

namespace zelvane::skills {

// The front-matter of a SKILL.md. What an unset field means is up to its reader.
struct SkillManifest {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> argument_hint;
  std::optional<bool> disable_model_invocation;
  std::optional<bool> user_invocable;
  std::optional<std::vector<std::string>> allowed_tools;
  std::optional<std::string> context;
  std::optional<config::McpServerConfig> mcp_server;
  std::map<std::string, Json> extra;  // Every other key.
};

// The user's own skills are trusted; a workspace's come with the repository, which may be anyone's.
enum class SkillOrigin { User, Workspace };

// An instruction in Markdown that the model can load when a task calls for it.
struct Skill {
  SkillManifest manifest;
  std::string instruction;           // The trimmed text after the front-matter.
  fs::path path;                     // Its SKILL.md.
  std::optional<fs::path> base_dir;  // Its own folder, if it has one.
  SkillOrigin origin = SkillOrigin::User;
  // Of its SKILL.md as it was read, which is all of it that is shown: the file may have been
  // changed, or swapped for a link out of the workspace, since.
  std::size_t file_lines = 0;
};

// The text of a skill file, opened at `path` for reading; fails where it is past the size that
// every session may hold of a skill.
Result<std::string> read_skill_text(const Descriptor& file, const fs::path& path);
// A skill without a name is called after its folder. One that names no MCP server gets the
// index.js or index.py in its folder as one.
Result<Skill> parse_skill_file(const fs::path& path, std::optional<fs::path> base_dir);
// The same for the text of the file at `path`, read by the caller.
Result<Skill> parse_skill_text(std::string_view text, const fs::path& path,
                               std::optional<fs::path> base_dir);

// The instruction as the model is given it, between tags that name the skill.
std::string instruction_block(const Skill& skill);

}  // namespace zelvane::skills
