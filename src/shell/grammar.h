#pragma once

#include <string_view>

namespace zelvane::shell {

enum class WordKind {
  Operand,  // Part of a simple command.
  Keyword,  // Ends the command before it and is no part of the next: "then", "}".
  Data,     // The subject or a pattern of `case`, or the name of a function.
};

// Follows bash's grammar just far enough to tell what the next word is. The same text is a keyword
// in one place and an argument in another, and a mistake either way could hide a command.
class Grammar {
 public:
  // A word that had quotes or a backslash in it is not `plain`, and never a keyword.
  WordKind on_word(std::string_view word, bool plain);
  void on_pattern_parenthesis() { position_ = Position::Pattern; }
  void on_redirection();
  // After an operator or a line feed that ends a command.
  void on_separator(std::string_view separator);

  // At the start of a pattern of `case`, which may have a "(" before it, and further in.
  bool expects_pattern() const { return position_ == Position::PatternStart; }
  bool in_pattern() const { return position_ == Position::Pattern; }
  bool in_condition() const { return in_condition_; }  // Between "[[" and "]]".
  bool takes_assignment() const;

 private:
  enum class Position {
    Start,         // A keyword counts here, and in the next three.
    Timed,         // After "time".
    Name,          // After "coproc".
    AfterName,     // Where the body of that, or of a loop, may begin.
    Prefix,        // After an assignment or a redirection, but before the program.
    Arguments,     // After the program.
    LoopVariable,  // After "for" or "select".
    FunctionName,  // After "function".
    CaseSubject,   // After "case".
    CaseIn,        // Where "in" is due.
    PatternStart,  // Where a pattern or "esac" is due.
    Pattern,
  };

  WordKind on_possible_keyword(std::string_view word, std::string_view keyword);
  WordKind move_to(Position next, WordKind kind);

  Position position_ = Position::Start;
  bool in_condition_ = false;
};

// A name that a shell variable could have.
bool is_variable_name(std::string_view word);
// NAME=value, NAME+=value or NAME[index]=value.
bool is_assignment(std::string_view word);

}  // namespace zelvane::shell
