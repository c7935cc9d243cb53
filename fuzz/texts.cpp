/*
 * Feeds arbitrary text to the readers of JSON, URLs, commands, pages, patterns, edits, skills and
 * secrets. The checks are mostly of two kinds: what comes out is UTF-8, or two ways to the same
 * result agree, such as a value and its dump parsed again. Input that a reader may refuse ends the
 * target early without a failure. The sandbox is shared by the whole run, so the PATH that
 * shell_syntax sets stays set for later inputs.
 */
#include <algorithm>
#include <vector>

#include "base/json.h"
#include "base/secrets.h"
#include "base/text.h"
#include "base/utf8.h"
#include "chat/text_tool_calls.h"
#include "net/url.h"
#include "shell/command_line.h"
#include "shell/syntax_check.h"
#include "skills/skill.h"
#include "targets.h"
#include "tools/arguments.h"
#include "tools/builtin/diff.h"
#include "tools/builtin/diff_text.h"
#include "tools/builtin/glob.h"
#include "tools/builtin/html.h"
#include "tools/builtin/text_edit.h"
#include "tools/builtin_tools.h"
#include "tools/json_repair.h"

namespace zelvane::fuzz {
namespace {

// Most readers get their text after it was repaired at the engine's edge.
std::string text_of(std::string_view bytes) { return repair_utf8(std::string(bytes)); }

// The texts before and after the first `separator`, for a reader that takes two.
std::pair<std::string, std::string> two_texts(std::string_view bytes, char separator) {
  const std::size_t at = bytes.find(separator);
  if (at == std::string_view::npos) return {text_of(bytes), ""};
  // Cut first and repaired after, each part by itself; with '|', "a|b|c" gives "a" and "b|c".
  return {text_of(bytes.substr(0, at)), text_of(bytes.substr(at + 1))};
}

using Lines = std::vector<std::string_view>;

// Rebuilds the new lines from the old ones and the changes, whose ranges are half-open and must
// come in ascending order. With old lines a, b, c and new lines a, x, c, the change removes [1, 2)
// and adds [1, 2): a is copied, x is added, `kept` jumps to 2, and c follows from the old lines. A
// difference that find_changes missed would leave an old line in the result. The result only views
// the callers' texts.
Lines apply_changes(const Lines& old_lines, const Lines& new_lines) {
  Lines result;
  std::size_t kept = 0;
  for (const auto& [removed, added] : tools::find_changes(old_lines, new_lines)) {
    while (kept < removed.begin) result.push_back(old_lines[kept++]);
    for (std::size_t at = added.begin; at < added.end; ++at) result.push_back(new_lines[at]);
    kept = removed.end;
  }
  while (kept < old_lines.size()) result.push_back(old_lines[kept++]);
  return result;
}

// A bash that refuses everything, since only a refusal makes the engine read the command itself.
Context context_with_refusing_bash() {
  // Throws if the link is already there, so this function can run only once; the static in
  // shell_syntax sees to that.
  fs::create_symlink("/bin/false", sandbox().root() / "bash");
  sandbox().set_variable("PATH", sandbox().root());
  return sandbox().context();
}

}  // namespace

void json(std::string_view bytes) {
  JsonDocument document;
  const auto value = document.parse(bytes);
  if (!value) return;
  const std::string dumped = value->dump();
  const Json tree = to_json(*value);
  require(is_valid_utf8(dumped), "a dump is UTF-8");
  // Each of the three forms is compared with the tree made from the first parse, so parse_json has
  // to agree with JsonDocument as well.
  for (const std::string& text : {dumped, dump_json(tree), dump_json_pretty(tree)}) {
    const auto again = parse_json(text);
    require(again && *again == tree, "a value survives being dumped and parsed");
  }
}

void tool_arguments(std::string_view bytes) {
  static const tools::ToolList all = tools::build_builtin_tools(
      std::make_shared<skills::SkillRegistry>(), {}, mcp::WorkspaceServers::Started);
  const std::string text = text_of(bytes);
  // The length of the repaired text picks the tool: of 20 tools, 45 bytes would pick the one at
  // index 5.
  const tools::CoreTool& tool = *all[text.size() % all.size()];
  // The tool gets the text before anything has shown it to be JSON, so key_path has to cope with
  // any text.
  require(is_valid_utf8(tool.key_path(text, tools::Access::Workspace)), "a key path is UTF-8");
  chat::extract_text_tool_calls(text);

  const auto valid = parse_json(text);
  if (!valid) return;
  const auto repaired =
      parse_json(tools::remove_trailing_commas(tools::escape_json_control_chars(text)));
  // Values are compared, not spelling, so a repair may rewrite the text but not its meaning.
  // close_unbalanced_json has to return nothing, as valid JSON has nothing left open.
  require(repaired && *repaired == *valid && !tools::close_unbalanced_json(text),
          "repairs leave valid JSON alone");
}

void url(std::string_view bytes) {
  const auto [address, reference] = two_texts(bytes, '\n');
  // Tried on the raw bytes, before any repair, so bytes that are not UTF-8 have to survive too.
  require(net::percent_decode(net::percent_encode(bytes)) == bytes, "encoding can be undone");
  const auto base = net::Url::parse(address);
  if (!base) return;
  for (const auto& parsed : {base, base->resolve(reference)}) {
    if (!parsed) continue;
    const auto again = net::Url::parse(parsed->str());
    // A URL without a host must not gain one when read again, as a path printed with "//" at its
    // start would.
    require(again && (parsed->host ? again->same_origin(*parsed) : !again->host),
            "a printed URL leads to the same origin");
  }
}

void command_line(std::string_view bytes) {
  for (const shell::SimpleCommand& command : shell::split_command_line(text_of(bytes))) {
    require(command.program.empty() || !command.words.empty(), "a program has its word");
    // The space keeps a character cut in two between neighbouring words from looking whole once
    // they are joined.
    require(is_valid_utf8(join(command.words, " ")), "words are UTF-8");
  }
}

void shell_syntax(std::string_view bytes) {
  // Linux takes 128 KiB for one argument where pages are 4 KiB, its closing null included, which
  // leaves 131071 bytes of text.
  constexpr std::size_t LONGEST_ARGUMENT = (128 << 10) - 1;
  static const Context context = context_with_refusing_bash();
  const auto checked =
      shell::check_command_syntax(first_bytes(text_of(bytes), LONGEST_ARGUMENT), context);
  // The bash on PATH is /bin/false, so even a correct or empty command has to come back refused,
  // and there is always an error to read.
  require(!checked && is_valid_utf8(checked.error().message()), "a refusal is worded in UTF-8");
}

void html(std::string_view bytes) {
  for (const auto format : {tools::TextFormat::Markdown, tools::TextFormat::Plain}) {
    require(is_valid_utf8(tools::render_html(text_of(bytes), format)), "a page is UTF-8");
  }
}

void glob(std::string_view bytes) {
  constexpr std::size_t LONGEST_PATH = 4096;
  const auto [pattern, text] = two_texts(bytes, '\n');
  const std::string_view path = first_bytes(text, LONGEST_PATH);
  // Both results are dropped: this target can fail only by a crash, an exception or taking too
  // long.
  tools::Glob(pattern).matches_file(fmt::format("/top/{}", path), "/top");
  tools::ignore_pattern_matches(pattern, path);
}

void diff(std::string_view bytes) {
  const auto [old_text, new_text] = two_texts(bytes, '|');
  const Lines new_lines = split_lines(new_text);
  require(apply_changes(split_lines(old_text), new_lines) == new_lines,
          "the changes turn the old lines into the new");
  const tools::DiffText whole = tools::line_diff_text(old_text, new_text);
  const tools::DiffText patch = tools::unified_diff(old_text, new_text, "file");
  require(whole.additions == patch.additions && whole.removals == patch.removals,
          "both forms count the same lines");
  // An empty `new_text` never reaches replace_unique; an edit that yields no value counts as the
  // empty string and passes.
  if (new_text.empty()) return;
  require(is_valid_utf8(tools::replace_unique(old_text, new_text, " é\n").value_or("")),
          "an edit leaves UTF-8");
}

void skill(std::string_view bytes) {
  // Written unrepaired, so the parser itself meets whatever bytes are not UTF-8.
  const fs::path path = sandbox().write("skill/SKILL.md", bytes);
  const auto parsed = skills::parse_skill_file(path, path.parent_path());
  require(is_valid_utf8(parsed ? parsed->manifest.name + parsed->instruction
                               : parsed.error().describe()),
          "a skill and its error are UTF-8");
}

void secrets(std::string_view bytes) {
  const auto [before, after] = two_texts(bytes, '|');
  const std::string_view key = "sk-Zq7Zq7Zq7Zq7Zq7Zq7Zq7Zq7Zq7Zq7";
  // The spaces keep the key a word of its own: "a|b" puts it between "a " and " b", and without a
  // '|' only a space follows it.
  const std::string scrubbed = scrub_secrets(fmt::format("{} {} {}", before, key, after));
  require(is_valid_utf8(scrubbed), "scrubbed text is UTF-8");
  require(!contains(scrubbed, key), "a key is removed wherever it stands");
}

}  // namespace zelvane::fuzz
