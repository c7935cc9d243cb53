#include "shell/word_scanner.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/text.h"

namespace zelvane::shell {
namespace {

constexpr std::string_view SUBSTITUTION_MARK = "$()";

enum class WordRole { Argument, RedirectionTarget, Delimiter, IndentedDelimiter };

struct HereDocument {
  std::string delimiter;
  bool strips_tabs;
};

// The line itself, or what an open parenthesis encloses.
struct Level {
  bool may_be_arithmetic = false;  // Inside "((", where "<<" is a shift.
  bool second_of_pair = false;     // Opened by "((": it was arithmetic if "))" closes it.
  std::size_t first_document = 0;  // Here-documents opened before a substitution start after it.
  std::size_t open_cases = 0;      // Inside `case`, a ")" ends a pattern and closes nothing.
  std::string closers;             // What ends each open double quote and "${", innermost last.

  Words words;
  bool redirects = false;
  std::optional<std::string> word;
  WordRole role = WordRole::Argument;
};

// Nesting is kept on the heap, since the line comes from the model.
class Scanner {
 public:
  Scanner(std::string_view line, std::vector<Words>& commands) : rest_(line), commands_(commands) {}

  void run() {
    while (!rest_.empty()) level().closers.empty() ? scan_unquoted() : scan_word_part();
    for (; !levels_.empty(); levels_.pop_back()) end_command();
  }

 private:
  Level& level() { return levels_.back(); }
  std::string& word() { return level().word ? *level().word : level().word.emplace(); }

  std::string_view take(std::size_t count) {
    const std::string_view taken = rest_.substr(0, count);
    rest_.remove_prefix(taken.size());
    return taken;
  }

  bool accept(std::string_view text) {
    if (!rest_.starts_with(text)) return false;
    rest_.remove_prefix(text.size());
    return true;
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

  void scan_unquoted() {
    if (accept(" ") || accept("\t")) {
      end_word();
    } else if (accept("\n")) {
      end_command();
      skip_document_bodies();
    } else if (accept("$(") || accept("<(") || accept(">(")) {
      open_substitution();
    } else if (accept("&>") || rest_.starts_with('<') || rest_.starts_with('>')) {
      scan_redirection();
    } else if (accept(";") || accept("&") || accept("|")) {
      end_command();
    } else if (accept("(")) {
      open_subshell();
    } else if (accept(")")) {
      close_parenthesis();
    } else if (!level().word && !level().may_be_arithmetic && accept("#")) {
      take(rest_.find('\n'));
    } else {
      scan_word_part();
    }
  }

  void scan_word_part() {
    std::string& closers = level().closers;
    const bool in_double_quotes = closers.ends_with('"');
    if (accept("\\\n")) return;
    if (accept("\\")) {
      word() += take(1);
    } else if (accept("$$")) {
      word() += "$$";
    } else if (accept("$(")) {
      open_substitution();
    } else if (accept("`")) {
      // Each level of backticks doubles the backslashes it needs, so this
      // recursion stays shallow.
      word() += SUBSTITUTION_MARK;
      Scanner(take_escaped_until("`", "`\\$"), commands_).run();
    } else if (accept("${")) {
      word() += "${";
      closers += '}';
    } else if (closers.ends_with('}') && accept("}")) {
      word() += '}';
      closers.pop_back();
    } else if (accept("\"")) {
      word();
      in_double_quotes ? closers.pop_back() : closers.push_back('"');
    } else if (!in_double_quotes && accept("$'")) {
      word() += take_escaped_until("'", "'\\");
    } else if (!in_double_quotes && accept("'")) {
      word() += take(rest_.find('\''));
      take(1);
    } else {
      word() += take(1);
    }
  }

  void scan_redirection() {
    Level& current = level();
    const bool names_descriptor = current.word && current.role == WordRole::Argument &&
                                  std::ranges::all_of(*current.word, is_ascii_digit);
    if (names_descriptor) current.word.reset();
    end_word();
    current.redirects = true;
    current.role = WordRole::RedirectionTarget;
    if (accept("<<<")) return;
    if (!current.may_be_arithmetic && accept("<<")) {
      current.role = accept("-") ? WordRole::IndentedDelimiter : WordRole::Delimiter;
    } else if (!accept(">&") && !accept("<&") && !accept(">|") && !accept("<")) {
      accept(">");
    }
  }

  void open_substitution() {
    word() += SUBSTITUTION_MARK;
    open_level({.first_document = documents_.size()});
  }

  void open_subshell() {
    end_command();
    open_level(
        {.may_be_arithmetic = level().may_be_arithmetic, .first_document = level().first_document});
  }

  void open_level(Level opened) {
    levels_.push_back(opened);
    if (!accept("(")) return;
    opened.may_be_arithmetic = opened.second_of_pair = true;
    levels_.push_back(opened);
  }

  void close_parenthesis() {
    end_word();
    const bool ends_pattern =
        starts_with_word("case") || (level().open_cases > 0 && !starts_with_word("esac"));
    const bool ends_arithmetic = level().second_of_pair && rest_.starts_with(')');
    end_command(/*keep=*/!ends_pattern && !ends_arithmetic);
    if (!ends_pattern && levels_.size() > 1) levels_.pop_back();
  }

  bool starts_with_word(std::string_view keyword) {
    const auto first = std::ranges::find_if_not(level().words, is_leading_keyword);
    return first != level().words.end() && *first == keyword;
  }

  void end_word() {
    Level& current = level();
    if (!current.word) return;
    std::string text = *std::exchange(current.word, std::nullopt);
    const WordRole role = std::exchange(current.role, WordRole::Argument);
    if (role == WordRole::Argument) {
      current.words.push_back(std::move(text));
    } else if (role != WordRole::RedirectionTarget) {
      documents_.push_back({std::move(text), role == WordRole::IndentedDelimiter});
    }
  }

  void end_command(bool keep = true) {
    end_word();
    Level& current = level();
    if (starts_with_word("case")) ++current.open_cases;
    if (current.open_cases > 0 && starts_with_word("esac")) --current.open_cases;
    if (keep && (current.redirects || !current.words.empty())) {
      commands_.push_back(std::move(current.words));
    }
    current.words.clear();
    current.redirects = false;
    current.role = WordRole::Argument;
  }

  void skip_document_bodies() {
    const std::size_t first = std::min(level().first_document, documents_.size());
    for (std::size_t index = first; index < documents_.size() && trusts_documents_; ++index) {
      trusts_documents_ = skip_body(documents_[index]);
    }
    documents_.resize(first);
  }

  bool skip_body(const HereDocument& document) {
    const std::string_view body = rest_;
    while (!rest_.empty()) {
      while (document.strips_tabs && accept("\t")) continue;
      const std::string_view line = take(rest_.find('\n'));
      take(1);
      if (line == document.delimiter) return true;
    }
    rest_ = body;
    return false;
  }

  std::string_view rest_;
  std::vector<Words>& commands_;
  std::vector<Level> levels_{1};
  std::vector<HereDocument> documents_;  // Those whose bodies are still to come.
  // A "<<" without a terminator may have been something else, so nothing after
  // it is hidden.
  bool trusts_documents_ = true;
};

}  // namespace

std::vector<Words> scan_words(std::string_view line) {
  std::vector<Words> commands;
  Scanner(line, commands).run();
  return commands;
}

bool is_leading_keyword(std::string_view word) {
  return is_one_of(word,
                   {"if", "then", "elif", "else", "while", "until", "do", "coproc", "{", "!"});
}

}  // namespace zelvane::shell
