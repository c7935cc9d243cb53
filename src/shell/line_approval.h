#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/command_line.h"

// What a line of bash may do before it runs: be refused, wait for the user, or run. The shell tool
// judges each of its lines by this once, for the session's question and for its own run alike.
namespace zelvane::shell {

enum class LineVerdict {
  Runs,
  Asks,     // Once the user allows it.
  Refused,  // Without a question: it starts a banned program.
};

struct LineJudgement {
  LineVerdict verdict = LineVerdict::Runs;
  // The program word of the first command that is refused; else the word that the question names:
  // the program of the first command that asks, or else the first listed program that a word names.
  std::string program_word;
  // What an answer for the rest of the session is remembered under: "cmd:" and a listed program,
  // for each one the line runs or names, and "line:" and the line itself where nothing narrower
  // would do. Empty unless the line asks.
  std::vector<std::string> keys;
  // Each word that makes the line ask (a listed program that a word names, or a program word that
  // only running tells, as it is written), and how many of the line's words it stands for, so
  // that a question that shows a long line in part shows all of them.
  std::vector<std::pair<std::string, std::size_t>> asking_parts;
};

// The programs that make a line ask: those that need confirmation, and those that are refused.
struct ListedPrograms {
  // Named ignoring case.
  const std::vector<std::string>& need_confirm;
  // Named exactly. Refused where a command starts one, and asked for where a word only names one.
  const std::vector<std::string>& banned;
};

// Full access lets banned programs run, so a word that names one is then no reason to ask.
ListedPrograms listed_programs(const std::vector<std::string>& need_confirm,
                               const std::vector<std::string>& banned, bool full_access);

// `ask_always` asks for a line that runs any program, listed or not; else only the listed
// programs ask, wherever a word names one, and a line whose programs only running it can tell. A
// program that only running the line tells is never refused, as it may be any, but asked for.
LineJudgement judge_line(std::string_view line, bool ask_always, const ListedPrograms& listed);

}  // namespace zelvane::shell
