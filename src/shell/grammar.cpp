/*
 * Sorts the words of a bash line one at a time with a small state machine. The current position
 * and the word together decide both the word's kind and the position for the next word. Separators
 * and redirections change just the position, so tokens must be reported in the order they stand
 * in. Being inside "[[" is kept apart from the position and outranks it until "]]" comes.
 */
#include "shell/grammar.h"

#include <algorithm>

#include "base/text.h"

namespace zelvane::shell {
namespace {

// Those that a command, or another of them, may follow directly.
bool is_bare_keyword(std::string_view word) {
  return is_one_of(word, {"if", "then", "elif", "else", "fi", "while", "until", "do", "done",
                          "esac", "{", "}", "!"});
}

}  // namespace

WordKind Grammar::on_word(std::string_view word, bool plain) {
  using enum Position;
  // Quotes rule out a keyword but not an assignment, so the assignment checks read `word` instead.
  const std::string_view keyword = plain ? word : "";
  if (in_condition_) {
    in_condition_ = keyword != "]]";
    return move_to(in_condition_ ? Arguments : Start, WordKind::Operand);
  }
  switch (position_) {
    case Start:
    case Timed:
    case Name:
    case AfterName:
      return on_possible_keyword(word, keyword);
    case Prefix:
      // After `A=1`, `B=2` stays in Prefix, while `if` is taken as the program, not as a keyword.
      return move_to(is_assignment(word) ? Prefix : Arguments, WordKind::Operand);
    case LoopVariable:
      return move_to(AfterName, WordKind::Operand);
    case FunctionName:
      return move_to(Start, WordKind::Data);
    case CaseSubject:
      return move_to(CaseIn, WordKind::Data);
    case CaseIn:
      return move_to(PatternStart, WordKind::Data);
    case PatternStart:
      // After "(" the position is already Pattern, so `(esac)` is a pattern and does not end the
      // `case`.
      if (keyword == "esac") return move_to(Start, WordKind::Keyword);
      [[fallthrough]];
    case Pattern:
      return move_to(Pattern, WordKind::Data);
    case Arguments:
      break;
  }
  return WordKind::Operand;
}

WordKind Grammar::on_possible_keyword(std::string_view word, std::string_view keyword) {
  using enum Position;
  if (is_bare_keyword(keyword)) return move_to(Start, WordKind::Keyword);
  if (keyword == "case") return move_to(CaseSubject, WordKind::Keyword);
  if (keyword == "function") return move_to(FunctionName, WordKind::Keyword);
  if (keyword == "coproc") return move_to(Name, WordKind::Keyword);
  if (keyword == "for" || keyword == "select") return move_to(LoopVariable, WordKind::Operand);
  // The options of `time` keep the position, so in `time -p if` the "if" still counts as a
  // keyword.
  if (keyword == "time" || (position_ == Timed && keyword.starts_with('-'))) {
    return move_to(Timed, WordKind::Operand);
  }
  if (is_assignment(word)) return move_to(Prefix, WordKind::Operand);
  in_condition_ = keyword == "[[";
  // The word after `coproc` may be a name or the program itself. In `coproc work {` the "{" must
  // still be seen as a keyword.
  return move_to(position_ == Name ? AfterName : Arguments, WordKind::Operand);
}

void Grammar::on_redirection() {
  if (takes_assignment()) position_ = Position::Prefix;
}

void Grammar::on_separator(std::string_view separator) {
  using enum Position;
  // Line feeds may stand before "in" and between branches without ending anything.
  if (separator == "\n" && (position_ == CaseIn || position_ == PatternStart)) return;
  if (separator == "|" && position_ == Pattern) return;
  position_ = is_one_of(separator, {";;", ";&", ";;&"}) ? PatternStart : Start;
}

bool Grammar::takes_assignment() const {
  using enum Position;
  return !in_condition_ &&
         (position_ == Start || position_ == Timed || position_ == Name || position_ == Prefix);
}

WordKind Grammar::move_to(Position next, WordKind kind) {
  position_ = next;
  return kind;
}

bool is_variable_name(std::string_view word) {
  // From the end: the scanner asks again and again about a word that is still growing.
  return !word.empty() && !is_ascii_digit(word.front()) &&
         std::all_of(word.rbegin(), word.rend(),
                     [](char c) { return is_ascii_alnum(c) || c == '_'; });
}

bool is_assignment(std::string_view word) {
  // Without any of these characters the name is the whole word and `rest` is empty, so the answer
  // is no. `a[1]=x` splits into `a` and `[1]=x`.
  const std::string_view name = word.substr(0, word.find_first_of("[+="));
  const std::string_view rest = word.substr(name.size());
  return is_variable_name(name) && (rest.starts_with('=') || rest.starts_with("+=") ||
                                    (rest.starts_with('[') && contains_any(rest, {"]=", "]+="})));
}

}  // namespace zelvane::shell
