/*
 * Turns the text of a skill file into a Skill. The text is cut into front-matter and body, the
 * front-matter is parsed as YAML, and a table of keys steers each value to the read_into overload
 * for its member's type; keys outside the table are kept as JSON. Gaps in the manifest are then
 * filled from the path and the folder. The first failure goes back to the caller, so a half-read
 * manifest is never handed out.
 */
#include "skills/skill.h"

#include <fcntl.h>

#include <set>

#include "base/record.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/tool_settings.h"
#include "skills/yaml_node.h"

namespace zelvane::skills {
namespace {

constexpr std::string_view MARK = "---";

struct SkillText {
  std::string_view front_matter;
  std::string_view body;
};

// A mark on a line of its own is preferred, since a value may hold three dashes too.
std::size_t find_closing_mark(std::string_view text) {
  for (const std::string_view line : split(text, '\n')) {
    // The line is a view into `text`, so the distance between the two pointers is the mark's
    // offset. In "\nname: a\n---\nBody" it is 9.
    if (trim(line) == MARK) return static_cast<std::size_t>(trim(line).data() - text.data());
  }
  return text.find(MARK);
}

Result<SkillText> split_front_matter(std::string_view text) {
  if (const std::size_t opening = text.find(MARK); opening != std::string_view::npos) {
    const std::string_view rest = text.substr(opening + MARK.size());
    if (const std::size_t closing = find_closing_mark(rest); closing != std::string_view::npos) {
      return SkillText{rest.substr(0, closing), trim(rest.substr(closing + MARK.size()))};
    }
  }
  return text.starts_with(MARK) ? fail("Malformed frontmatter") : fail("Missing YAML frontmatter");
}

// Takes any scalar as it was written, so an unquoted 42 or true becomes that text.
Result<void> read_into(std::string& text, const YamlNode& node) {
  TRY(text, node.scalar());
  return {};
}

Result<void> read_into(bool& flag, const YamlNode& node) {
  const auto value = node.boolean();
  if (!value) return fail("invalid type: expected a boolean");
  flag = *value;
  return {};
}

Result<void> read_into(std::vector<std::string>& texts, const YamlNode& node) {
  if (node.kind != YamlNode::Kind::Sequence) return fail("invalid type: expected a sequence");
  for (const auto& child : node.children) TRY(read_into(texts.emplace_back(), *child));
  return {};
}

Result<void> read_into(config::McpServerConfig& server, const YamlNode& node) {
  TRY(const Json json, node.to_json());
  TRY(server, read_json_text<config::McpServerConfig>(dump_json(json)));
  return {};
}

// A null leaves the member unset, so `context:` without a value reads like a manifest that lacks
// the key.
template <class Value>
Result<void> read_into(std::optional<Value>& value, const YamlNode& node) {
  if (node.is_null()) return {};
  return read_into(value.emplace(), node);
}

// A key must be listed here to reach its member; otherwise it ends up in `extra`.
constexpr std::tuple MANIFEST_FIELDS{
    field("name", &SkillManifest::name),
    field("description", &SkillManifest::description),
    field("argument-hint", &SkillManifest::argument_hint),
    field("disable-model-invocation", &SkillManifest::disable_model_invocation),
    field("user-invocable", &SkillManifest::user_invocable),
    field("allowed-tools", &SkillManifest::allowed_tools),
    field("context", &SkillManifest::context),
    field("mcp-server", &SkillManifest::mcp_server)};

// Nothing when `key` names no field.
std::optional<Result<void>> read_field(SkillManifest& manifest, std::string_view key,
                                       const YamlNode& value) {
  // The optional tells whether the key is known, the Result inside it whether the value could be
  // read.
  std::optional<Result<void>> outcome;
  const auto try_field = [&](const auto& each) {
    if (each.key == key) outcome.emplace(read_into(manifest.*each.member, value));
  };
  std::apply([&](const auto&... each) { (try_field(each), ...); }, MANIFEST_FIELDS);
  return outcome;
}

Result<SkillManifest> parse_manifest(std::string_view front_matter) {
  TRY(const auto root, parse_yaml(front_matter));
  if (root->kind != YamlNode::Kind::Mapping) return fail("invalid type: expected a mapping");

  SkillManifest manifest;
  std::set<std::string> seen;
  // Keys sit at even indices with their values right after. The parser gives a key without a value
  // an empty scalar, so index + 1 exists.
  for (std::size_t index = 0; index < root->children.size(); index += 2) {
    TRY(const std::string key, root->children[index]->scalar());
    const YamlNode& value = *root->children[index + 1];
    if (auto read = read_field(manifest, key, value)) {
      // A key counts as seen even when its value is null, so a second `context:` fails too. Keys
      // bound for `extra` are not checked: a later value replaces the earlier one.
      if (!seen.insert(key).second) return fail("duplicate field `{}`", key);
      TRY(std::move(*read).prefixed(key));
    } else {
      TRY(manifest.extra[key], value.to_json());
    }
  }
  // Only the key is required. An empty `name:` passes, and parse_skill_text then takes a name from
  // the path.
  if (!seen.contains("name")) return fail("missing field `name`");
  return manifest;
}

std::optional<config::McpServerConfig> find_server_script(const fs::path& folder) {
  // index.js is tried first, so it wins when both scripts exist. The result only describes a
  // command; nothing is started here.
  for (const auto& [script, interpreter] :
       {std::pair{"index.js", "node"}, {"index.py", "python"}}) {
    if (path_exists(folder / script)) {
      return config::McpServerConfig{.command = interpreter, .args = {path_text(folder / script)}};
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> read_skill_text(const Descriptor& file, const fs::path& path) {
  constexpr std::size_t LIMIT = config::MAX_INSTRUCTION_FILE_SIZE;
  TRY(TextStart start, read_text_start(file, LIMIT));
  if (start.is_whole) return std::move(start.text);
  return fail("{} is larger than {} bytes; the skill is left out", path_text(path.filename()),
              LIMIT);
}

Result<Skill> parse_skill_file(const fs::path& path, std::optional<fs::path> base_dir) {
  if (path_exists(path) && !is_plain_file(path)) return fail("not a regular file");
  // O_NONBLOCK lets a FIFO open without waiting for a writer, and O_NOCTTY keeps a terminal from
  // becoming the process's controlling one.
  TRY(const Descriptor file, open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  TRY(const std::string text, read_skill_text(file, path));
  return parse_skill_text(text, path, std::move(base_dir));
}

Result<Skill> parse_skill_text(std::string_view text, const fs::path& path,
                               std::optional<fs::path> base_dir) {
  TRY(const SkillText parts, split_front_matter(text));
  TRY(SkillManifest manifest,
      parse_manifest(parts.front_matter).wrapped("Failed to parse YAML frontmatter"));

  if (manifest.name.empty()) {
    // The folder /skills/review gives "review"; without a folder, the file /skills/review.md gives
    // "review.md". A file name that is not valid UTF-8 is passed over, and the name stays empty.
    std::string file_name = base_dir.value_or(path).filename();
    if (is_valid_utf8(file_name)) manifest.name = std::move(file_name);
  }
  // A server named in the front-matter outranks a script. This must run before base_dir is moved
  // into the Skill.
  if (base_dir && !manifest.mcp_server) manifest.mcp_server = find_server_script(*base_dir);
  return Skill{std::move(manifest), std::string(parts.body), path,
               std::move(base_dir), SkillOrigin::User,       count_lines(text)};
}

std::string instruction_block(const Skill& skill) {
  return fmt::format("<skill_instruction name=\"{}\">\n{}\n</skill_instruction>",
                     skill.manifest.name, skill.instruction);
}

}  // namespace zelvane::skills
