/*
 * Looks up a skill by name and returns its instruction for the model to follow, with the caller's
 * request added at the end. A name is first checked against the disabled list, the registry and
 * the skill's own manifest. The result is then built in full, and only after that is an
 * instruction too long for one tool message cut in the middle, because the fitting measures the
 * finished JSON.
 */
#include "base/log.h"
#include "base/shorten.h"
#include "base/text.h"
#include "base/utf8.h"
#include "chat/message.h"
#include "tools/builtin/factories.h"
#include "tools/builtin_tool.h"

namespace zelvane::tools {
namespace {

constexpr const char* DESCRIPTION =
    "Load a skill by name to get its full instruction and workflow. Use this when the current task "
    "matches a skill's description listed in <available_skills>. The skill instruction will guide "
    "your approach for the task.";

constexpr std::string_view PARAMETERS = R"json({
  "type": "object",
  "properties": {
    "skill_name": {
      "type": "string",
      "description": "Name of the skill to load (must match exactly a skill listed in <available_skills>)"
    },
    "request": {
      "type": "string",
      "description": "Optional request or context describing what you need the skill for"
    }
  },
  "required": ["skill_name"]
})json";

struct CoreUseSkillRequest {
  std::string skill_name;
  std::optional<std::string> request;

  static constexpr auto fields() {
    return std::tuple{field("skill_name", &CoreUseSkillRequest::skill_name).required(),
                      field("request", &CoreUseSkillRequest::request).required_in_array()};
  }
};

// Room for what the model is shown before the instruction: the headline and the summary.
constexpr std::size_t HEADLINE_BYTES = 1'000;

// The longest text that is `limit` bytes or shorter, cut as other long outputs are, by its middle.
std::string cut_to_bytes(const std::string& text, std::size_t limit) {
  // Starts as if each character took one byte, the most characters that could fit.
  std::size_t chars = limit;
  std::string cut = truncate_tool_output(text, chars);
  // The mark takes room too, and a character may take several bytes.
  for (int round = 0; round < 32 && cut.size() > limit && chars > 0; ++round) {
    // Scales by how far the last cut overshot. With a limit of 1000 and a cut of 3000 bytes, 1000
    // characters become 333. Taking at most `chars - 1` makes every round shrink, even when the
    // division would round back to the same number, and the test for `chars > 0` keeps that from
    // wrapping. The divisor is above `limit`, so it is never zero.
    chars = std::min(chars - 1, chars * limit / cut.size());
    cut = truncate_tool_output(text, chars);
  }
  return cut;
}

// A result that is too long for the model would lose its instruction, or the end of it, which
// is then cut down to a start and an end that both reach the model, and says so.
void fit_instruction(ToolResult& result) {
  const std::string whole = result.data["instruction"].get<std::string>();
  std::size_t limit = chat::MAX_TOOL_TEXT_BYTES - HEADLINE_BYTES;
  // Counted in bytes, while the note below tells the length in characters.
  if (whole.size() <= limit) return;
  const std::string note = fmt::format(
      "This skill's instruction has {} characters, more than one tool result can hold: only its "
      "start and its end follow.\n\n",
      count_chars(whole));
  // Escapes make the JSON longer than the text, which rarely matters, as the message holds more.
  for (; limit > note.size(); limit /= 2) {
    result.data["instruction"] = note + cut_to_bytes(whole, limit - note.size());
    if (fits_chars(write_tool_result_json(result), MAX_TOOL_MESSAGE_CHARS)) return;
  }
}

ToolResult load_skill(const skills::Skill& skill, const std::optional<std::string>& request) {
  const std::string& name = skill.manifest.name;
  std::string instruction = skills::instruction_block(skill);
  // Placed last, where a cut through the middle of the instruction leaves the end of the request
  // in view.
  if (request) instruction += "\n\nUser request: " + *request;
  // A manifest without a context counts as "transient".
  const std::string context = skill.manifest.context.value_or("transient");
  const std::string description = skill.manifest.description.value_or("No description provided");
  const std::string summary = fmt::format("{} lines", skill.file_lines);
  log::info("core_use_skill: loaded '{}' (context={})", name, context);

  ToolResult result{.response_summary = summary, .stdout_text = description};
  // `instruction_length` is the size in bytes of the skill's own instruction, without the request
  // or anything else in the block, and a later cut doesn't change it.
  result.data = {{"context", context},          {"description", description},
                 {"instruction", instruction},  {"instruction_length", skill.instruction.size()},
                 {"response_summary", summary}, {"skill_name", name}};
  // Has to follow the filling of `data`, since it measures the whole result as JSON.
  fit_instruction(result);
  return result;
}

class CoreUseSkillTool final : public BuiltinTool<CoreUseSkillRequest> {
 public:
  // Unlike the settings of the other tools here, the name and description are fixed; only the
  // skills and the disabled names are passed in.
  CoreUseSkillTool(std::shared_ptr<const skills::SkillRegistry> skills,
                   std::vector<std::string> disabled_skills)
      : BuiltinTool("core_use_skill", DESCRIPTION, ToolKind::Skill, ToolOperation::Skill,
                    PARAMETERS),
        skills_(std::move(skills)),
        disabled_skills_(std::move(disabled_skills)) {}

 private:
  std::string key_of(const CoreUseSkillRequest& request, Access) const override {
    return compact_text(request.skill_name);
  }

  Result<ToolResult> run(const CoreUseSkillRequest& request, const Invocation&,
                         const Context&) const override {
    const auto skill = find_usable(request.skill_name);
    // The refusal is answered through `failure`, along with the name that was asked for, where
    // `TRY` would have passed the bare error on.
    if (!skill) return failure(skill.error().message(), {{"skill_name", request.skill_name}});
    return load_skill(**skill, request.request);
  }

  Result<const skills::Skill*> find_usable(const std::string& skill_name) const {
    // Checked before the registry, so a disabled name is reported as disabled even if no such
    // skill exists.
    if (is_one_of(skill_name, disabled_skills_)) {
      return fail("Skill '{}' is disabled and cannot be used.", skill_name);
    }
    const skills::Skill* skill = skills_->get(skill_name);
    if (!skill) {
      return fail("Skill '{}' not found. Check the <available_skills> list for valid names.",
                  skill_name);
    }
    // A manifest that doesn't mention this allows the call.
    if (skill->manifest.disable_model_invocation.value_or(false)) {
      return fail("Skill '{}' has disabled model invocation and cannot be called by the agent.",
                  skill_name);
    }
    return skill;
  }

  // Shared with whoever else holds the registry; `find_usable` returns plain pointers obtained
  // from it, which callers don't own.
  std::shared_ptr<const skills::SkillRegistry> skills_;
  std::vector<std::string> disabled_skills_;
};

}  // namespace

ToolPtr make_use_skill_tool(std::shared_ptr<const skills::SkillRegistry> skills,
                            std::vector<std::string> disabled_skills) {
  return std::make_shared<CoreUseSkillTool>(std::move(skills), std::move(disabled_skills));
}

}  // namespace zelvane::tools
