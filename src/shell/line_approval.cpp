#include "shell/line_approval.h"

#include <fmt/format.h>

#include "base/text.h"
#include "shell/command_line.h"

namespace zelvane::shell {

LineApproval approve_line(std::string_view line, bool ask_always,
                          const std::vector<std::string>& need_confirm) {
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
    } else if (!is_listed(command, need_confirm)) {
      has_unlisted = true;
      if (ask_always && !command.program.empty()) asks_for(command);
    } else {
      asks_for(command);
      if (std::string key = "cmd:" + command.program; !is_one_of(key, approval.keys)) {
        approval.keys.push_back(std::move(key));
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
