#pragma once

#include <string>
#include <string_view>
#include <vector>

// Whether a line of bash must wait for the user before it runs. The session asks by this rule, and
// so does the shell tool when it is called without a session's verdict.
namespace zelvane::shell {

struct LineApproval {
  // What an answer for the rest of the session is remembered under: "cmd:" and a listed program,
  // for each one the line runs, and "line:" and the line itself where nothing narrower would do.
  // Empty when the line runs unasked.
  std::vector<std::string> keys;
  // The word that the question names: the program of the first command that asks.
  std::string program_word;
};

// `ask_always` asks for a line that runs any program, listed or not; else only the programs of
// `need_confirm` ask, and a line whose programs only running it can tell.
LineApproval approve_line(std::string_view line, bool ask_always,
                          const std::vector<std::string>& need_confirm);

}  // namespace zelvane::shell
