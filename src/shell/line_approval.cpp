/*
 * Decides whether a line of bash runs, asks or is refused. The line is split into commands, and
 * one banned command refuses it before anything else is weighed. Otherwise one pass over the
 * commands and a second over the words they mention collect keys, and the verdict follows from
 * whether there are any. Both passes share `program_word`, which the first to find it empty fills,
 * so commands come before mentions.
 */
#include "shell/line_approval.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "shell/command_line.h"

namespace zelvane::shell {
namespace {

constexpr std::string_view PROGRAM_KEY = "cmd:";

void add_program_key(LineJudgement& judgement, std::string_view program) {
  if (std::string key = fmt::format("{}{}", PROGRAM_KEY, program);
      !is_one_of(key, judgement.keys)) {
    judgement.keys.push_back(std::move(key));
  }
}

// Keeps the parts in order of first appearance: `$X` met twice gives one entry with the count 2.
void count_asking_part(LineJudgement& judgement, const std::string& part) {
  if (part.empty()) return;
  const auto found =
      std::ranges::find(judgement.asking_parts, part, &std::pair<std::string, std::size_t>::first);
  if (found != judgement.asking_parts.end()) {
    ++found->second;
  } else {
    judgement.asking_parts.emplace_back(part, 1);
  }
}

std::vector<std::string> normalized(const std::vector<std::string>& programs) {
  std::vector<std::string> names;
  names.reserve(programs.size());
  for (const std::string& program : programs) names.push_back(normalize_program_word(program));
  return names;
}

bool is_banned(const SimpleCommand& command, const std::vector<std::string>& banned) {
  return command.starts_named && !command.program.empty() &&
         is_one_of(program_file_name(command.words.front()), banned);
}

}  // namespace

ListedPrograms listed_programs(const std::vector<std::string>& need_confirm,
                               const std::vector<std::string>& banned, bool full_access) {
  // The result holds references, so the empty list must outlive the call, as must both lists
  // passed in.
  static const std::vector<std::string> NONE;
  return {need_confirm, full_access ? NONE : banned};
}

LineJudgement judge_line(std::string_view line, bool ask_always, const ListedPrograms& listed) {
  LineJudgement judgement;
  const auto commands = split_command_line(line);
  // Looks at all commands first, so a banned program at the end of a line also stops what stands
  // before it.
  if (const auto refused = std::ranges::find_if(
          commands,
          [&](const SimpleCommand& command) { return is_banned(command, listed.banned); });
      refused != commands.end()) {
    return {.verdict = LineVerdict::Refused, .program_word = refused->words.front()};
  }

  const auto asks_for = [&](const SimpleCommand& command) {
    if (judgement.program_word.empty() && !command.words.empty()) {
      judgement.program_word = command.words.front();
    }
  };
  // A line that yields no commands counts as unlisted, so `ask_always` still asks about it.
  bool has_unlisted = commands.empty();
  // A program that only running the line tells may be a listed one; allowing it allows the line.
  bool may_start_any = false;
  for (const SimpleCommand& command : commands) {
    if (command.is_dynamic) {
      may_start_any = true;
      asks_for(command);
      if (!command.words.empty()) count_asking_part(judgement, command.words.front());
    } else if (!is_listed(command, listed.need_confirm)) {
      has_unlisted = true;
      // This only picks the name for the question. The key for an unlisted program is the whole
      // line, added at the end.
      if (ask_always && !command.program.empty()) asks_for(command);
    } else {
      asks_for(command);
      add_program_key(judgement, command.program);
    }
  }
  // A word that names a listed program may be run by a program that the check does not know.
  const std::vector<std::string> asking = normalized(listed.need_confirm);
  for (const SimpleCommand& command : commands) {
    for (const std::string& name : command.mentions) {
      const std::string lowered = to_lower(name);
      const bool asks = is_one_of(lowered, asking);
      if (!asks && !is_one_of(name, listed.banned)) continue;
      if (judgement.program_word.empty()) judgement.program_word = name;
      // Where `rm` asks, the mentions `RM` and `rm` share the key "cmd:rm" but are counted as two
      // parts, each as written. A banned name is matched exactly, so its key keeps its case.
      add_program_key(judgement, asks ? lowered : name);
      count_asking_part(judgement, name);
    }
  }
  // The prefix keeps a line from posing as a program's key.
  if ((ask_always && has_unlisted) || may_start_any) {
    judgement.keys.push_back(fmt::format("line:{}", line));
  }
  // Whatever should make a line ask must add a key, or the line runs.
  if (!judgement.keys.empty()) judgement.verdict = LineVerdict::Asks;
  return judgement;
}

}  // namespace zelvane::shell
