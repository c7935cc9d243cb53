#pragma once

#include <string>
#include <string_view>
#include <vector>

// The lexical half of command_line.h.
namespace zelvane::shell {

struct Word {
  std::string text;  // Without quotes; `$'...'` decoded.
  // Holds what only running the line tells: an expansion, a substitution, braces to expand or a
  // pattern of file names, outside single quotes.
  bool is_dynamic = false;
  // The first word of each command that a text in quotes in it would hold as a line, as "rm" of
  // `'rm x'` and `'cd /; rm x'`, where a program that the line passes it to may run it; and those
  // of the command's here-strings, on its first word.
  std::vector<std::string> quoted_heads;
  // The texts of the command's here-strings and the bodies of its here-documents, on its first
  // word, which a shell given them as its input runs as lines.
  std::vector<std::string> input_texts;
  // On the first word: the command's input is a file that it names, as `bash < script`.
  bool reads_file = false;
};

// The first shell word of `text`: what follows its leading blanks, up to a blank or an operator.
std::string_view first_shell_word(std::string_view text);

using Words = std::vector<Word>;

// The words of each simple command in `line`, with quotes removed, and keywords and redirections
// left out. A substitution gives commands of its own and stands as "$()" in the word that holds it.
std::vector<Words> scan_words(std::string_view line);

}  // namespace zelvane::shell
