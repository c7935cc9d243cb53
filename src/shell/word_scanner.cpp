#include "shell/word_scanner.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "shell/grammar.h"
#include "shell/here_document.h"

namespace zelvane::shell {
namespace {

constexpr std::string_view SUBSTITUTION_MARK = "$()";
constexpr std::string_view CONTINUATION = "\\\n";
// Closes text that is read like the inside of double quotes, but which only its own end ends.
constexpr char END_OF_TEXT = '\0';
// Of texts that are scanned once more, such as a here-document in another's substitution.
constexpr int DEEPEST_NESTING = 4;

// A here-string is a redirection whose text the command reads as its input.
enum class WordRole { Argument, RedirectionTarget, HereString, Delimiter, IndentedDelimiter };

// What the characters of a word so far tell of it.
struct WordMarks {
  bool is_dynamic = false;
  bool opens_class = false;      // An unquoted "[", which a "]" makes a pattern.
  bool opens_braces = false;     // An unquoted "{", which a "}" expands
  bool lists_in_braces = false;  // once a "," or ".." came after it.
};

// The character after "$" that makes it an expansion: a name, a digit or a special parameter.
bool starts_parameter(char c) {
  return is_ascii_alnum(c) || std::string_view("_@*#?-$!").find(c) != std::string_view::npos;
}

// Bash's reading of the text between "$'" and "'": backslash escapes become the characters that
// they stand for, and a NUL ends the text.
std::string decode_ansi_c(std::string_view raw) {
  constexpr std::string_view SIMPLE = "abeEfnrtv\\'\"?";
  constexpr std::string_view MEANT = "\a\b\x1b\x1b\f\n\r\t\v\\'\"?";
  std::string text;
  const auto take_digits = [&](std::size_t& at, std::size_t most, int base) {
    std::uint32_t value = 0;
    std::size_t count = 0;
    for (; count < most && at < raw.size(); ++count, ++at) {
      const char c = raw[at];
      const int digit = is_ascii_digit(c)      ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : base;
      if (digit >= base) break;
      value = value * base + digit;
    }
    return count == 0 ? std::nullopt : std::optional(value);
  };
  for (std::size_t at = 0; at < raw.size();) {
    const char c = raw[at++];
    if (c != '\\' || at == raw.size()) {
      text += c;
      continue;
    }
    const char escape = raw[at++];
    std::optional<std::uint32_t> code;
    if (const auto simple = SIMPLE.find(escape); simple != std::string_view::npos) {
      code = static_cast<unsigned char>(MEANT[simple]);
    } else if (escape >= '0' && escape <= '7') {
      --at;
      code = take_digits(at, 3, 8);
    } else if (escape == 'x') {
      code = take_digits(at, 2, 16);
    } else if (escape == 'u' || escape == 'U') {
      if (auto character = take_digits(at, escape == 'u' ? 4 : 8, 16)) {
        if (*character == 0) break;
        append_char(text, static_cast<char32_t>(*character));
        continue;
      }
    } else if (escape == 'c' && at < raw.size()) {
      code = static_cast<unsigned char>(raw[at++]) & 0x1f;
    }
    if (!code) {
      text.append(1, '\\').append(1, escape);
    } else if (*code == 0) {
      break;
    } else {
      text += static_cast<char>(*code);
    }
  }
  return text;
}

// The line itself, or what an open parenthesis encloses.
struct Level {
  bool in_substitution = false;
  bool in_expression = false;      // Inside "((" or "[[ (", where "<<" and "#" open nothing.
  bool second_of_pair = false;     // Opened by "((": it was arithmetic if "))" closes it.
  bool is_group = false;           // Of a condition, where it may be part of a pattern.
  bool is_array = false;           // Its first element may be a program, but is no keyword.
  std::size_t first_document = 0;  // Here-documents opened before a substitution start after it.
  std::string closers;             // What ends each open quote, "${" and "[", innermost last.
  Grammar grammar;

  Words words;
  bool redirects = false;
  std::optional<std::string> word;
  bool word_is_quoted = false;
  WordMarks marks;  // Of `word`.
  WordRole role = WordRole::Argument;
  std::vector<std::string> quoted_heads;  // Of `word`.
  std::size_t quote_start = 0;            // Where the double quotes open in `word`.
  // The first words of the command's here-strings, which a program that reads its input as a
  // line would run, as `bash <<< 'rm x'`, and their texts.
  std::vector<std::string> input_heads;
  std::vector<std::string> input_texts;
  bool reads_file = false;  // Its input is redirected from a file.
};

// The first word of each command that `text` would hold if run as a line: at its start, and
// after each operator that ends or opens one, so that `'cd src; rm x'` names rm as `'rm x'` does.
// Prose seldom has such an operator before a program's name.
void add_command_heads(std::string_view text, std::vector<std::string>& heads) {
  constexpr std::string_view OPERATORS = ";&|\n(`";
  for (std::size_t at = 0;;) {
    if (const std::string_view head = first_shell_word(text.substr(at)); !head.empty()) {
      heads.emplace_back(head);
    }
    at = text.find_first_of(OPERATORS, at);
    if (at == std::string_view::npos) return;
    ++at;
  }
}

// "2" in "2>log", or "{name}" in "{name}>log".
bool names_descriptor(std::string_view word) {
  if (word.starts_with('{')) return word.ends_with('}');
  return std::ranges::all_of(word, is_ascii_digit);
}

// Nesting is kept on the heap, since the line comes from the model.
class Scanner {
 public:
  Scanner(std::string_view text, std::vector<Words>& commands, int depth = 0)
      : rest_(text), commands_(commands), depth_(depth) {}

  void scan_commands() {
    scan_to_end();
    end_command();
  }

  // For text that is data, but for the substitutions in it.
  void scan_substitutions() {
    level().closers += END_OF_TEXT;
    scan_to_end();
  }

 private:
  Level& level() { return levels_.back(); }
  std::string& word() { return level().word ? *level().word : level().word.emplace(); }

  std::string& quoted_word() {
    level().word_is_quoted = true;
    return word();
  }

  Scanner nested(std::string_view text) { return {text, commands_, depth_ + 1}; }

  std::string_view take(std::size_t count) {
    const std::string_view taken = rest_.substr(0, count);
    rest_.remove_prefix(taken.size());
    return taken;
  }

  // Bash joins continued lines before it looks for a token, even in the middle of one.
  bool accept(std::string_view token) {
    std::string_view rest = rest_;
    for (const char& expected : token) {
      while (&expected != token.data() && rest.starts_with(CONTINUATION)) rest.remove_prefix(2);
      if (!rest.starts_with(expected)) return false;
      rest.remove_prefix(1);
    }
    rest_ = rest;
    return true;
  }

  std::optional<std::string_view> accept_any(std::initializer_list<std::string_view> tokens) {
    const auto* found = std::ranges::find_if(tokens, [&](auto token) { return accept(token); });
    return found != tokens.end() ? std::optional(*found) : std::nullopt;
  }

  // The text up to `closer`, in which a backslash protects the next character.
  std::string take_escaped_until(std::string_view closer, std::string_view escapable) {
    std::string text;
    while (!rest_.empty() && !accept(closer)) {
      if (accept("\\") && !contains(escapable, rest_.substr(0, 1))) text += '\\';
      text += take(1);
    }
    return text;
  }

  void scan_to_end() {
    while (!rest_.empty()) level().closers.empty() ? scan_unquoted() : scan_word_part();
    for (; levels_.size() > 1; levels_.pop_back()) end_command();
  }

  void scan_unquoted() {
    if (accept_any({" ", "\t"})) {
      end_word();
    } else if (accept_any({"<(", ">("})) {
      open_substitution();
    } else if (accept("&>")) {
      start_redirection(WordRole::RedirectionTarget);
    } else if (rest_.starts_with('<') || rest_.starts_with('>')) {
      scan_redirection();
    } else if (level().grammar.in_condition() && accept("|#")) {
      word() += "|#";  // Inside a regular expression.
    } else if (const auto separator = accept_any({"\n", ";;&", ";;", ";&", ";", "&", "|"})) {
      separate(*separator);
    } else if (opens_extended_pattern()) {
      take_extended_pattern();
    } else if (accept("(")) {
      open_parenthesis();
    } else if (accept(")")) {
      close_parenthesis();
    } else if (!level().word && !level().in_expression && accept("#")) {
      take(rest_.find('\n'));
    } else {
      scan_word_part();
    }
  }

  bool in_double_quotes() {
    return level().closers.ends_with('"') || level().closers.ends_with(END_OF_TEXT);
  }

  void scan_word_part() {
    if (rest_.starts_with(CONTINUATION)) {
      take(CONTINUATION.size());
    } else if (!scan_expansion() && !scan_quoting() && !scan_bracket()) {
      mark_character();
      word() += take(1);
    }
  }

  // Notes what the next character, taken as it is, makes of the word.
  void mark_character() {
    WordMarks& marks = level().marks;
    const char c = rest_.front();
    if (c == '$' && rest_.size() > 1 && starts_parameter(rest_[1])) marks.is_dynamic = true;
    if (in_double_quotes() || !level().closers.empty()) return;
    if (c == '*' || c == '?') marks.is_dynamic = true;
    if (c == '[') marks.opens_class = true;
    if (c == ']' && marks.opens_class) marks.is_dynamic = true;
    if (c == '{') marks.opens_braces = true;
    if (marks.opens_braces && (c == ',' || rest_.starts_with(".."))) marks.lists_in_braces = true;
    if (c == '}' && marks.lists_in_braces) marks.is_dynamic = true;
  }

  bool scan_expansion() {
    if (accept("$$")) {
      level().marks.is_dynamic = true;
      word() += "$$";
    } else if (accept("$(")) {
      open_substitution();
      open_second_of_pair();
    } else if (level().closers == "}" && accept_any({"<(", ">("})) {
      open_substitution();
    } else if (accept("`")) {
      // Each level of backticks doubles the backslashes it needs, so this recursion stays shallow.
      level().marks.is_dynamic = true;
      word() += SUBSTITUTION_MARK;
      nested(take_escaped_until("`", level().closers.ends_with('"') ? "`\\$\"" : "`\\$"))
          .scan_commands();
    } else {
      return false;
    }
    return true;
  }

  bool scan_quoting() {
    std::string& closers = level().closers;
    if (accept("\\")) {
      const bool stays = in_double_quotes() && !contains("$`\"\\", rest_.substr(0, 1));
      quoted_word().append(stays ? "\\" : "").append(take(1));
    } else if (in_double_quotes()) {
      if (!closers.ends_with('"') || !accept("\"")) return false;
      closers.pop_back();
      if (closers.empty()) {
        const std::string_view quoted = std::string_view(word()).substr(level().quote_start);
        add_command_heads(quoted, level().quoted_heads);
      }
    } else if (accept_any({"\"", "$\""})) {
      const std::size_t start = quoted_word().size();
      if (closers.empty()) level().quote_start = start;
      closers += '"';
    } else if (accept("$'")) {
      add_single_quoted(decode_ansi_c(take_ansi_c_quoted()));
    } else if (accept("'")) {
      add_single_quoted(take(rest_.find('\'')));
      take(1);
    } else {
      return false;
    }
    return true;
  }

  // The text up to the "'" that ends `$'...'`, its escapes as they are.
  std::string take_ansi_c_quoted() {
    std::string raw;
    while (!rest_.empty() && !accept("'")) raw += take(rest_.starts_with('\\') ? 2 : 1);
    return raw;
  }

  // Single quotes protect no substitution in arithmetic, in a subscript or in "${x:-'...'}".
  void add_single_quoted(std::string_view text) {
    if (level().closers.empty()) add_command_heads(text, level().quoted_heads);
    quoted_word() += text;
    if ((level().in_expression || !level().closers.empty()) && depth_ < DEEPEST_NESTING) {
      nested(text).scan_substitutions();
    }
  }

  // Blanks and operators mean nothing inside "${...}", "$[...]" and an assignment's subscript.
  bool scan_bracket() {
    std::string& closers = level().closers;
    std::optional<std::string_view> opener = accept_any({"${", "$["});
    if (!opener && rest_.starts_with('[') && opens_subscript()) opener = take(1);
    if (opener) {
      if (opener->starts_with('$')) level().marks.is_dynamic = true;
      word() += *opener;
      closers += opener->ends_with('{') ? '}' : ']';
      return true;
    }
    if (in_double_quotes() || !closers.ends_with(rest_.front())) return false;
    word() += take(1);
    closers.pop_back();
    // A subscript that no assignment follows was a pattern of file names, as `r[m]`.
    if (closers.empty() && word().ends_with(']') && !rest_.starts_with('=') &&
        !rest_.starts_with("+=")) {
      level().marks.is_dynamic = true;
    }
    return true;
  }

  bool opens_subscript() {
    const Level& current = level();
    if (!current.closers.empty()) return current.closers.ends_with(']');
    if (current.is_array) return !current.word;
    return current.word && !current.word_is_quoted && !current.in_expression &&
           current.role == WordRole::Argument && current.grammar.takes_assignment() &&
           is_variable_name(*current.word);
  }

  void scan_redirection() {
    Level& current = level();
    std::string descriptor = "0";
    if (current.word && current.role == WordRole::Argument && names_descriptor(*current.word)) {
      descriptor = *current.word;
      current.word.reset();
      current.marks = {};
    }
    if (accept("<<<")) {
      start_redirection(WordRole::HereString);
    } else if (const auto opener = accept_any({"<<-", "<<"})) {
      const auto delimiter = *opener == "<<" ? WordRole::Delimiter : WordRole::IndentedDelimiter;
      start_redirection(current.in_expression ? WordRole::RedirectionTarget : delimiter);
    } else {
      const std::string_view token = *accept_any({">&", "<&", ">|", "<", ">"});
      start_redirection(WordRole::RedirectionTarget);
      if (token == "<" && descriptor == "0") current.reads_file = true;
      if (token.ends_with('&')) skip_closing_dash();
    }
  }

  // The "-" of ">&-" is a token by itself, so the next word may follow without a blank.
  void skip_closing_dash() {
    while (accept_any({" ", "\t"})) continue;
    if (accept("-")) level().role = WordRole::Argument;
  }

  void start_redirection(WordRole role) {
    end_word();
    level().grammar.on_redirection();
    level().redirects = true;
    level().role = role;
  }

  void separate(std::string_view separator) {
    end_command();
    // The ";;" of "for ((;;))" belongs to no `case`.
    level().grammar.on_separator(level().in_expression && rest_.starts_with(')') ? ";" : separator);
    if (separator == "\n") skip_document_bodies();
  }

  // Under extglob, "@(", "!(", "+(", "?(" and "*(" open a pattern inside the word, as in `r@(m)`.
  // A lone "!" is bash's negation of the subshell after it. Too deep to scan the pattern's
  // substitutions, its parentheses are read as a subshell's, which hides nothing either.
  bool opens_extended_pattern() {
    const Level& current = level();
    if (!rest_.starts_with('(') || rest_.starts_with("()") || !current.word) return false;
    if (depth_ >= DEEPEST_NESTING) return false;
    const std::string_view word = *current.word;
    return !word.empty() && word != "!" && contains("@!+?*", word.substr(word.size() - 1)) &&
           !current.in_expression && !current.grammar.in_condition() &&
           !current.grammar.expects_pattern() && !current.grammar.in_pattern();
  }

  // Up to its ")", past the parentheses and quotes inside; what substitutions it holds run.
  void take_extended_pattern() {
    level().marks.is_dynamic = true;
    std::size_t open = 0;
    std::size_t end = 0;
    for (; end < rest_.size(); ++end) {
      const char c = rest_[end];
      if (c == '\\') {
        ++end;
      } else if (c == '\'' || c == '"') {
        end = std::min(rest_.find(c, end + 1), rest_.size());
      } else if (c == '(') {
        ++open;
      } else if (c == ')' && --open == 0) {
        break;
      }
    }
    const std::string_view pattern = take(end + 1);
    word() += pattern;
    nested(pattern).scan_substitutions();
  }

  void open_substitution() {
    level().marks.is_dynamic = true;
    word() += SUBSTITUTION_MARK;
    levels_.push_back({.in_substitution = true, .first_document = documents_.size()});
  }

  void open_parenthesis() {
    const bool is_array = level().word && level().word->ends_with('=') && !level().in_expression &&
                          !level().grammar.in_condition();
    const bool is_group = level().grammar.in_condition();
    if (!is_array) end_word();
    if (level().grammar.expects_pattern()) return level().grammar.on_pattern_parenthesis();
    if (!is_array) separate("(");
    levels_.push_back({.in_substitution = level().in_substitution,
                       .in_expression = level().in_expression || is_group,
                       .is_group = is_group,
                       .is_array = is_array,
                       .first_document = level().first_document});
    open_second_of_pair();
  }

  void open_second_of_pair() {
    if (!accept("(")) return;
    Level second = level();
    second.in_expression = second.second_of_pair = true;
    levels_.push_back(std::move(second));
  }

  void close_parenthesis() {
    end_word();
    if (level().grammar.in_pattern() || levels_.size() == 1) return separate(")");
    if (level().second_of_pair && rest_.starts_with(')')) {
      level().words.clear();
      level().redirects = false;
    }
    end_command();
    const bool word_goes_on = level().is_group && rest_.starts_with('#');
    levels_.pop_back();
    if (word_goes_on) word();
  }

  void end_word() {
    Level& current = level();
    const bool plain = !std::exchange(current.word_is_quoted, false);
    const bool is_dynamic = std::exchange(current.marks, {}).is_dynamic;
    auto quoted_heads = std::exchange(current.quoted_heads, {});
    if (!current.word) return;
    std::string text = *std::exchange(current.word, std::nullopt);
    const WordRole role = std::exchange(current.role, WordRole::Argument);
    if (role == WordRole::Argument) {
      const WordKind kind = current.grammar.on_word(text, plain && !current.is_array);
      if (kind == WordKind::Keyword) hand_over_command();
      if (kind == WordKind::Operand) {
        current.words.push_back({std::move(text), is_dynamic, std::move(quoted_heads)});
      }
    } else if (role == WordRole::HereString) {
      add_command_heads(text, current.input_heads);
      std::ranges::move(quoted_heads, std::back_inserter(current.input_heads));
      current.input_texts.push_back(std::move(text));
    } else if (role != WordRole::RedirectionTarget) {
      documents_.push_back({std::move(text), role == WordRole::IndentedDelimiter, plain});
    }
  }

  void end_command() {
    end_word();
    hand_over_command();
    level().role = WordRole::Argument;
  }

  void hand_over_command() {
    Level& current = level();
    auto input_heads = std::exchange(current.input_heads, {});
    auto input_texts = std::exchange(current.input_texts, {});
    const bool reads_file = std::exchange(current.reads_file, false);
    if (!current.words.empty()) {
      std::ranges::move(input_heads, std::back_inserter(current.words.front().quoted_heads));
      current.words.front().input_texts = std::move(input_texts);
      current.words.front().reads_file = reads_file;
    }
    if (std::exchange(current.redirects, false) || !current.words.empty()) {
      for (std::size_t index = std::min(current.first_document, documents_.size());
           index < documents_.size(); ++index) {
        if (!documents_[index].reader) documents_[index].reader = commands_.size();
      }
      commands_.push_back(std::exchange(current.words, {}));
    }
  }

  void skip_document_bodies() {
    const std::size_t first = std::min(level().first_document, documents_.size());
    for (std::size_t index = first; index < documents_.size() && trusts_documents_; ++index) {
      const HereDocument& document = documents_[index];
      const auto body = document.take_body(rest_, level().in_substitution);
      trusts_documents_ = body.has_value();
      // The body is the input of its command, as a here-string's text is.
      if (body && document.reader && !commands_[*document.reader].empty()) {
        commands_[*document.reader].front().input_texts.emplace_back(*body);
      }
      if (document.expands) nested(body.value_or(rest_)).scan_substitutions();
    }
    documents_.resize(first);
  }

  std::string_view rest_;
  std::vector<Words>& commands_;
  int depth_;
  std::vector<Level> levels_{1};
  std::vector<HereDocument> documents_;  // Those whose bodies are still to come.
  // A "<<" without a terminator may have been something else, so nothing after it is hidden.
  bool trusts_documents_ = depth_ < DEEPEST_NESTING;
};

}  // namespace

std::string_view first_shell_word(std::string_view text) {
  constexpr std::string_view BLANKS = " \t\n";
  constexpr std::string_view ENDS = " \t\n;&|()<>";
  const std::size_t start = std::min(text.find_first_not_of(BLANKS), text.size());
  text.remove_prefix(start);
  return text.substr(0, text.find_first_of(ENDS));
}

std::vector<Words> scan_words(std::string_view line) {
  std::vector<Words> commands;
  Scanner(line, commands).scan_commands();
  return commands;
}

}  // namespace zelvane::shell
