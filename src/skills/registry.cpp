#include "skills/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/log.h"
#include "base/secrets.h"
#include "base/text.h"
#include "config/configured_secrets.h"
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

// The user's own skills may start servers whatever the access, and a text may quote their
// secrets whether the skill is enabled or not, so each scan remembers them. A workspace's are
// remembered only when the user lets their server start.
void remember_server_secrets(std::span<const Skill> skills) {
  for (const Skill& skill : skills) {
    if (skill.origin != SkillOrigin::User || !skill.manifest.mcp_server) continue;
    for (const std::string& secret : config::server_secrets(*skill.manifest.mcp_server)) {
      remember_secret(secret);
    }
  }
}

// The names in an open folder, sorted so that a scan is the same from run to run.
std::vector<std::string> names_in(const Descriptor& folder) {
  std::vector<std::string> names;
  const int copy = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* listing = ::fdopendir(copy);
  if (!listing) {
    ::close(copy);
    return names;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread has this listing.
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  std::ranges::sort(names);
  return names;
}

bool is_same_file(const Descriptor& file, const fs::path& path) {
  struct stat opened {};
  const auto named = file_status(path);
  return named && ::fstat(file.get(), &opened) == 0 && opened.st_dev == named->st_dev &&
         opened.st_ino == named->st_ino;
}

// A workspace comes with its repository, which may be anyone's, so its skills are read beneath it,
// as the model's own reads are: a link that leads out of the workspace is left out.
class WorkspaceSkills {
 public:
  WorkspaceSkills(std::vector<fs::path> roots, Descriptor folder)
      : roots_(std::move(roots)), folder_(std::move(folder)) {}

  void scan(const fs::path& user_root, std::vector<Skill>& skills) const {
    auto listing = open(SKILLS_FOLDER, O_RDONLY | O_DIRECTORY);
    if (!listing) return;
    // Where the workspace is the home folder, these are the user's own.
    if (is_same_file(*listing, user_root)) return;
    log::info("Scanning skills in {}", path_text(roots_.front() / SKILLS_FOLDER));
    for (const std::string& name : names_in(*listing)) load(fs::path(SKILLS_FOLDER) / name, skills);
  }

 private:
  static constexpr std::string_view SKILLS_FOLDER = ".zelv/skills";

  // Nothing where the path cannot be opened beneath the workspace. One that can be opened by name
  // all the same is there by way of a link that leads out, which is logged.
  std::optional<Descriptor> open(const fs::path& relative, int flags) const {
    auto opened = open_beneath(folder_, roots_, relative.native(), flags);
    if (opened) return std::move(*opened);
    if (file_status(roots_.front() / relative)) {
      log::warn("Skill path {} is a link that leads outside the workspace; it is left out",
                path_text(roots_.front() / relative));
    }
    return std::nullopt;
  }

  void load(const fs::path& entry, std::vector<Skill>& skills) const {
    const fs::path in_folder = entry / SKILL_FILE;
    // Without blocking, as a pipe may stand in the file's place.
    constexpr int FLAGS = O_RDONLY | O_NONBLOCK;
    std::optional<Descriptor> file = open(in_folder, FLAGS);
    const bool has_folder = file.has_value();
    if (!file && entry.filename() == SKILL_FILE) file = open(entry, FLAGS);
    if (!file) return;
    const fs::path path = roots_.front() / (has_folder ? in_folder : entry);
    auto skill =
        read_skill(*file, path, has_folder ? std::optional(roots_.front() / entry) : std::nullopt);
    if (!skill) {
      log::warn("Failed to parse skill at {}: {}", path_text(path), skill.error());
      return;
    }
    log::debug("Loaded workspace skill '{}' from {}", skill->manifest.name, path_text(path));
    skill->origin = SkillOrigin::Workspace;
    skills.push_back(std::move(*skill));
  }

  static Result<Skill> read_skill(const Descriptor& file, const fs::path& path,
                                  std::optional<fs::path> base_dir) {
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      return fail("not a regular file");
    }
    TRY(const std::string text, read_skill_text(file, path));
    return parse_skill_text(text, path, std::move(base_dir));
  }

  std::vector<fs::path> roots_;  // The workspace's canonical path, then its other spellings.
  Descriptor folder_;            // Opened with O_PATH.
};

void scan_workspace(const fs::path& user_root, const Environment& environment,
                    std::vector<Skill>& skills) {
  const auto root = current_dir();
  if (!root) return;
  auto folder = open_file(*root, O_PATH | O_DIRECTORY);
  if (!folder) {
    log::warn("The workspace's skills are left out: {}", folder.error());
    return;
  }
  std::vector<fs::path> roots = folder_spellings(*root, *folder, environment);
  WorkspaceSkills(std::move(roots), std::move(*folder)).scan(user_root, skills);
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
  const fs::path user_root = config::app_dir(config::AppDirKind::Config, environment) / "skills";
  scan_root(user_root, SkillOrigin::User, skills);
  remember_server_secrets(skills);
  scan_workspace(user_root, environment, skills);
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
