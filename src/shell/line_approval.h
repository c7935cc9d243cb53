#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/command_line.h"

// Whether a line of bash must wait for the user before it runs. The session asks by this rule, and
// so does the shell tool when it is called without a session's verdict.
namespace zelvane::shell {

struct LineApproval {
  // What an answer for the rest of the session is remembered under: "cmd:" and a listed program,
  // for each one the line runs or names, and "line:" and the line itself where nothing narrower
  // would do. Empty when the line runs unasked.
  std::vector<std::string> keys;
  // The word that the question names: the program of the first command that asks, or else the
  // first listed program that a word names.
  std::string program_word;
  // Each listed program that makes the line ask, and how many of its words name it.
  std::vector<std::pair<std::string, std::size_t>> named;
};

// The programs that make a line ask: those that need confirmation, and those that are refused.
struct ListedPrograms {
  const std::vector<std::string>& need_confirm;
  // Refused where a command starts one, and asked for where a word only names one.
  const std::vector<std::string>& banned;
};

// Full access lets banned programs run, so a word that names one is then no reason to ask.
ListedPrograms listed_programs(const std::vector<std::string>& need_confirm,
                               const std::vector<std::string>& banned, bool full_access);

// `ask_always` asks for a line that runs any program, listed or not; else only the listed
// programs ask, wherever a word names one, and a line whose programs only running it can tell.
LineApproval approve_line(std::string_view line, bool ask_always, const ListedPrograms& listed);

// Whether the command starts a banned program. A program that only running the line tells is not
// refused, as it may be any, but asked for.
bool is_banned(const SimpleCommand& command, const std::vector<std::string>& banned);

}  // namespace zelvane::shell
