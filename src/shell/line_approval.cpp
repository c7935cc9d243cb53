#include "shell/line_approval.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "shell/command_line.h"

namespace zelvane::shell {
namespace {

constexpr std::string_view PROGRAM_KEY = "cmd:";

void add_program_key(LineApproval& approval, std::string_view program) {
  if (std::string key = fmt::format("{}{}", PROGRAM_KEY, program); !is_one_of(key, approval.keys)) {
    approval.keys.push_back(std::move(key));
  }
}

void count_naming_word(LineApproval& approval, const std::string& name) {
  const auto found =
      std::ranges::find(approval.named, name, &std::pair<std::string, std::size_t>::first);
  if (found != approval.named.end()) {
    ++found->second;
  } else {
    approval.named.emplace_back(name, 1);
  }
}

std::vector<std::string> normalized(const std::vector<std::string>& programs) {
  std::vector<std::string> names;
  names.reserve(programs.size());
  for (const std::string& program : programs) names.push_back(normalize_program_word(program));
  return names;
}

}  // namespace

bool is_banned(const SimpleCommand& command, const std::vector<std::string>& banned) {
  return !command.is_dynamic && !command.program.empty() &&
         is_one_of(program_file_name(command.words.front()), banned);
}

ListedPrograms listed_programs(const std::vector<std::string>& need_confirm,
                               const std::vector<std::string>& banned, bool full_access) {
  static const std::vector<std::string> NONE;
  return {need_confirm, full_access ? NONE : banned};
}

LineApproval approve_line(std::string_view line, bool ask_always, const ListedPrograms& listed) {
  LineApproval approval;
  const auto asks_for = [&](const SimpleCommand& command) {
    if (approval.program_word.empty() && !command.words.empty()) {
      approval.program_word = command.words.front();
    }
  };
  const auto commands = split_command_line(line);
  bool has_unlisted = commands.empty();
  // A program that only running the line tells may be a listed one; allowing it allows the line.
  bool may_start_any = false;
  for (const SimpleCommand& command : commands) {
    if (command.is_dynamic) {
      may_start_any = true;
      asks_for(command);
    } else if (!is_listed(command, listed.need_confirm)) {
      has_unlisted = true;
      if (ask_always && !command.program.empty()) asks_for(command);
    } else {
      asks_for(command);
      add_program_key(approval, command.program);
    }
  }
  // A word that names a listed program may be run by a program that the check does not know. A
  // banned one asks only where no command starts one, as the line is refused otherwise.
  const bool is_refused = std::ranges::any_of(
      commands, [&](const SimpleCommand& command) { return is_banned(command, listed.banned); });
  const std::vector<std::string> asking = normalized(listed.need_confirm);
  const std::vector<std::string> banned =
      is_refused ? std::vector<std::string>() : normalized(listed.banned);
  for (const SimpleCommand& command : commands) {
    for (const std::string& name : command.mentions) {
      if (is_one_of(name, asking) || is_one_of(name, banned)) {
        if (approval.program_word.empty()) approval.program_word = name;
        add_program_key(approval, name);
        count_naming_word(approval, name);
      }
    }
  }
  // The prefix keeps a line from posing as a program's key.
  if ((ask_always && has_unlisted) || may_start_any) {
    approval.keys.push_back(fmt::format("line:{}", line));
  }
  return approval;
}

}  // namespace zelvane::shell
