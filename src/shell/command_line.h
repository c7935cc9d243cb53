#pragma once

#include <string>
#include <string_view>
#include <vector>

// Finds the programs that a line of bash would start, for the lists of commands that are banned or
// need confirmation. It looks past wrappers and runners such as sudo, doas, exec, timeout,
// prlimit, unshare, strace, xargs, ssh-agent, dbus-run-session and the dynamic loader to the
// program they start, and takes that of `start-stop-daemon --start`. It reads as lines of their
// own the words of `eval`, the action of `trap`, the command of `flock -c`, the text of a shell's
// `-c` and the here-strings that a shell is given, the shell commands of tmux, and the value of a
// variable that programs run as a command (`GIT_EXTERNAL_DIFF`, `GIT_SSH_COMMAND`, `EDITOR`,
// `PAGER` and their kin) where the line assigns or exports it; it splits the text of `env -S` as
// env does, and takes the programs of `find -exec` and its kin. Nothing is expanded: a program word
// that only running the line can tell is marked as such, and so is a command that runs a text of
// its own as code (an array's subscript that bash evaluates, `${x@P}`, `mapfile -C`, `script -c`,
// `git -c` and the variables that stand for it) or changes what a name runs (`alias`, `hash -p`,
// `BASH_ALIASES`). Since no list of wrappers is whole, each command also tells what its words may
// name. This guards against accidents and is no sandbox.
namespace zelvane::shell {

struct SimpleCommand {
  // The program's word through `normalize_program_word`. Empty when there is none: "A=1", "> x".
  std::string program;
  // The program's word and its arguments, without quotes and redirections. What stands before the
  // program (assignments, keywords, and wrappers such as sudo and env) is left out. A wrapper
  // that starts no program, as `taskset -p`, is the program itself.
  std::vector<std::string> words;
  // The program's word holds an expansion, a substitution, braces to expand or a pattern of file
  // names, or the command runs code that the line only quotes: it may start any program, and
  // names none. Such a command may have no program, as "BASH_ALIASES[x]=rm", but has a word.
  bool is_dynamic = false;
  // Through `program_file_name`, with its case kept, what each word of the command may name,
  // wrappers and options included, for a program that the check does not know to run: the word's
  // first word, an option's value and the first word of each text in quotes, and every word of a
  // text that it gives a shell to run (`su -c`, `watch`, `ssh`, `docker exec box sh -c`). Prose in
  // quotes names only its first word.
  std::vector<std::string> mentions;
  // The program is the one that its word names, even where the command may then start any other,
  // as `alias x=y` and `git -c` do.
  bool starts_named = false;
};

// The simple commands of `line`, those in subshells, substitutions and the words of `eval`
// included, in the order they end. Comments hold none, and here-documents only the substitutions
// that bash runs in them. Takes any text, in linear time.
std::vector<SimpleCommand> split_command_line(std::string_view line);

// What follows the last "/" of `word`, without the blanks and quotes around the word.
std::string_view program_file_name(std::string_view word);
// That name in lower case.
std::string normalize_program_word(std::string_view word);

// Whether an entry of `programs` names the command's program; never for a dynamic one.
bool is_listed(const SimpleCommand& command, const std::vector<std::string>& programs);

}  // namespace zelvane::shell
