#include "shell/command_line.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>

#include "base/text.h"
#include "shell/grammar.h"
#include "shell/word_scanner.h"

namespace zelvane::shell {
namespace {

using Rest = std::span<const Word>;

std::string_view unquote(std::string_view text, std::string_view quote) {
  return trim_suffixes(trim_prefixes(text, quote), quote);
}

bool is_option(const Word& word) { return word.text.starts_with('-'); }

std::vector<std::string> texts_of(Rest words) {
  std::vector<std::string> texts;
  for (const Word& word : words) texts.push_back(word.text);
  return texts;
}

// How a wrapper's options are written, as its own option parser reads them: it stops at the
// first word that is no option. Long names may be cut short, as long as they stay unambiguous.
struct OptionSyntax {
  std::string_view valued;  // Short options with a value, in the rest of the word or the next.
  std::string_view optional_value;  // Short options whose value, if any, is the rest of the word.
  std::string_view long_valued;     // Long names with a value, after "=" or in the next word.
  std::string_view starts_nothing;  // Short options that make it act on a running process.
  std::string_view long_starts_nothing;
};

// What stands between a wrapper's options and its program.
enum class Operand {
  None,
  One,       // The duration of `timeout`, the mask of `taskset`.
  Number,    // The priority of `chrt`, which may be left out.
  LockFile,  // Of `flock`, after which "-c" takes a command string instead of a program.
};

struct Wrapper {
  std::string_view name;
  OptionSyntax options;
  Operand operand = Operand::None;
};

constexpr Wrapper WRAPPERS[] = {
    {"sudo",
     {.valued = "CDghpRrTtUu",
      .long_valued = "chdir chroot close-from command-timeout group host other-user prompt role "
                     "type user"}},
    {"exec", {.valued = "a"}},
    {"builtin", {}},
    {"timeout", {.valued = "ks", .long_valued = "kill-after signal"}, Operand::One},
    {"setsid", {}},
    {"stdbuf", {.valued = "eio", .long_valued = "error input output"}},
    {"ionice",
     {.valued = "cnpPu",
      .long_valued = "class classdata pgid pid uid",
      .starts_nothing = "pPu",
      .long_starts_nothing = "pgid pid uid"}},
    {"chrt",
     {.valued = "DPT",
      .long_valued = "sched-deadline sched-period sched-runtime",
      .starts_nothing = "mp",
      .long_starts_nothing = "max pid"},
     Operand::Number},
    {"taskset", {.starts_nothing = "p", .long_starts_nothing = "pid"}, Operand::One},
    {"flock",
     {.valued = "Ew", .long_valued = "conflict-exit-code timeout wait"},
     Operand::LockFile},
    {"xargs",
     {.valued = "adEILnPs",
      .optional_value = "eil",
      .long_valued = "arg-file delimiter max-args max-chars max-procs process-slot-var"}},
};

constexpr OptionSyntax ENV_OPTIONS = {.valued = "CSu", .long_valued = "chdir split-string unset"};

bool names_any(std::string_view names, std::string_view name) {
  return !name.empty() && std::ranges::any_of(split(names, ' '), [&](std::string_view each) {
    return each.starts_with(name);
  });
}

// The words that an option takes: 1, or 2 with a value in the next. None when the option makes
// the wrapper start no program.
std::optional<std::size_t> option_length(const Word& option, const OptionSyntax& syntax) {
  const std::string_view word = option.text;
  if (word.starts_with("--")) {
    const std::string_view name = word.substr(2, word.find('=') - 2);
    if (names_any(syntax.long_starts_nothing, name)) return std::nullopt;
    return word.find('=') == std::string_view::npos && names_any(syntax.long_valued, name) ? 2 : 1;
  }
  for (std::size_t at = 1; at < word.size(); ++at) {
    const std::string_view letter = word.substr(at, 1);
    if (contains(syntax.starts_nothing, letter)) return std::nullopt;
    if (contains(syntax.optional_value, letter)) break;
    if (contains(syntax.valued, letter)) return at + 1 == word.size() ? 2 : 1;
  }
  return 1;
}

// The words after a wrapper that belong to it; none when it starts no program, and is the
// program itself.
std::optional<std::size_t> wrapper_words(const Wrapper& wrapper, Rest rest) {
  std::size_t count = 0;
  while (count < rest.size() && is_option(rest[count])) {
    if (rest[count].text == "--") {
      ++count;
      break;
    }
    const auto length = option_length(rest[count], wrapper.options);
    if (!length) return std::nullopt;
    count += *length;
  }
  if (count >= rest.size()) return count;
  switch (wrapper.operand) {
    case Operand::None:
      break;
    case Operand::One:
      ++count;
      break;
    case Operand::Number:
      if (parse_number<std::int32_t>(rest[count].text)) ++count;
      break;
    case Operand::LockFile:
      if (++count < rest.size() && is_one_of(rest[count].text, {"-c", "--command"})) {
        return std::nullopt;
      }
      break;
  }
  return count;
}

std::size_t env_words(Rest rest) {
  std::size_t count = 0;
  while (count < rest.size()) {
    const Word& word = rest[count];
    if (word.text == "--") return count + 1;
    if (is_option(word)) {
      count += option_length(word, ENV_OPTIONS).value_or(1);
    } else if (word.text.find('=', 1) != std::string::npos) {
      ++count;  // An assignment.
    } else {
      break;
    }
  }
  return count;
}

std::size_t nice_words(Rest rest) {
  std::size_t count = 0;
  if (rest.empty() || rest.front().text == "--") {
  } else if (is_one_of(rest.front().text, {"-n", "--adjustment"})) {
    count = 2;
  } else if (is_option(rest.front()) || parse_number<std::int32_t>(rest.front().text)) {
    count = 1;
  }
  return count < rest.size() && rest[count].text == "--" ? count + 1 : count;
}

std::size_t option_words(Rest rest) {
  return static_cast<std::size_t>(std::ranges::find_if_not(rest, is_option) - rest.begin());
}

// How many words at the start of `words` to pass over; none when the first is the program.
std::size_t words_to_skip(Rest words) {
  const Word& word = words.front();
  if (is_assignment(word.text)) return 1;
  if (word.is_dynamic) return 0;

  const std::string name = normalize_program_word(word.text);
  const Rest rest = words.subspan(1);
  if (name.empty()) return 1;
  if (name == "nohup") return !rest.empty() && rest.front().text == "--" ? 2 : 1;
  if (name == "env") return 1 + env_words(rest);
  if (name == "nice") return 1 + nice_words(rest);
  if (name == "time" || name == "command") return 1 + option_words(rest);
  const auto* wrapper = std::ranges::find(WRAPPERS, name, &Wrapper::name);
  if (wrapper == std::end(WRAPPERS)) return 0;
  const auto count = wrapper_words(*wrapper, rest);
  return count ? 1 + *count : 0;
}

// Each level takes one level of quotes off the words of `eval`, so a command hidden deeper would
// need a line of exponential length. Beyond it, `eval` counts as a plain wrapper, which keeps the
// work linear in the line's length; so does the program of `find -exec`. A command text of `trap`
// or `flock -c` there counts as any program.
constexpr int DEEPEST_EVAL = 16;

void add_commands(std::string_view line, int depth, std::vector<SimpleCommand>& commands);
void add_command(Rest words, int depth, std::vector<SimpleCommand>& commands);

// A text that the command runs as a line of its own.
void add_command_text(const Word& text, int depth, std::vector<SimpleCommand>& commands) {
  if (depth < DEEPEST_EVAL) return add_commands(text.text, depth + 1, commands);
  commands.push_back({normalize_program_word(text.text), {text.text}, true});
}

// The action of `trap ACTION SIGNAL...`, which runs when a signal comes.
std::optional<std::size_t> trap_action_at(Rest words) {
  std::size_t at = 1;
  for (; at < words.size() && is_option(words[at]) && words[at].text != "-"; ++at) {
    if (words[at].text == "--") return at + 1 < words.size() ? std::optional(at + 1) : std::nullopt;
    // Those print the traps or the signals' names.
    if (contains_any(words[at].text, {"p", "l", "P"})) return std::nullopt;
  }
  if (at >= words.size() || words[at].text == "-") return std::nullopt;
  return at;
}

// The command text of `flock [OPTIONS] FILE -c TEXT`.
std::optional<std::size_t> flock_text_at(Rest words) {
  const auto* flock = std::ranges::find(WRAPPERS, "flock", &Wrapper::name);
  std::size_t at = 1;
  while (at < words.size() && is_option(words[at])) {
    if (words[at].text == "--") {
      ++at;
      break;
    }
    at += option_length(words[at], flock->options).value_or(1);
  }
  const bool has_text = at + 2 < words.size() && is_one_of(words[at + 1].text, {"-c", "--command"});
  return has_text ? std::optional(at + 2) : std::nullopt;
}

// The words of `env -S TEXT` (or `--split-string`), which env splits into the program and its
// first arguments, followed by the words after the option.
std::optional<std::string> env_split_text(Rest words) {
  for (std::size_t at = 1; at < words.size() && is_option(words[at]) && words[at].text != "--";) {
    const std::string_view word = words[at].text;
    const std::size_t length = option_length(words[at], ENV_OPTIONS).value_or(1);
    std::optional<std::string_view> value;
    if (word.starts_with("--")) {
      const std::size_t equals = word.find('=');
      if (names_any("split-string", word.substr(2, equals - 2))) {
        value = equals != std::string_view::npos ? word.substr(equals + 1) : "";
      }
    } else if (const std::size_t letter = word.find_first_of(ENV_OPTIONS.valued, 1);
               letter != std::string_view::npos && word[letter] == 'S') {
      value = word.substr(letter + 1);
    }
    if (value) {
      std::vector<std::string> texts{std::string(*value)};
      if (length == 2 && at + 1 < words.size()) texts.front() = words[at + 1].text;
      for (const Word& rest : words.subspan(std::min(at + length, words.size()))) {
        texts.push_back(rest.text);
      }
      return join(texts, " ");
    }
    at += length;
  }
  return std::nullopt;
}

// The programs that `find` runs for what it finds, each up to its ";", or to the "+" after "{}".
void add_found_commands(Rest words, int depth, std::vector<SimpleCommand>& commands) {
  for (std::size_t at = 1; at < words.size(); ++at) {
    if (!is_one_of(words[at].text, {"-exec", "-execdir", "-ok", "-okdir"})) continue;
    const std::size_t start = at + 1;
    for (at = start; at < words.size(); ++at) {
      if (words[at].text == ";" || (words[at].text == "+" && words[at - 1].text == "{}")) break;
    }
    const Rest program = words.subspan(start, at - start);
    if (program.empty()) continue;
    if (depth < DEEPEST_EVAL) {
      add_command(program, depth + 1, commands);
    } else {
      commands.push_back({normalize_program_word(program.front().text), texts_of(program), true});
    }
  }
}

// The program of one simple command, and first the commands that it runs as lines of their own
// (those of `eval`, `trap`, `flock -c` and `env -S`) or for what it finds (`find -exec`).
void add_command(Rest words, int depth, std::vector<SimpleCommand>& commands) {
  while (!words.empty()) {
    if (!words.front().is_dynamic && normalize_program_word(words.front().text) == "env") {
      if (const auto text = env_split_text(words)) {
        return add_command_text({.text = *text}, depth, commands);
      }
    }
    const std::size_t count = words_to_skip(words);
    if (count > 0) {
      words = words.subspan(std::min(count, words.size()));
      continue;
    }
    SimpleCommand command{normalize_program_word(words.front().text), texts_of(words),
                          words.front().is_dynamic};
    if (command.program == "eval") {
      Rest arguments = words.subspan(1);
      if (!arguments.empty() && arguments.front().text == "--") arguments = arguments.subspan(1);
      if (depth >= DEEPEST_EVAL) {
        words = arguments;
        continue;
      }
      add_commands(join(texts_of(arguments), " "), depth + 1, commands);
    } else if (command.program == "trap") {
      if (const auto at = trap_action_at(words)) add_command_text(words[*at], depth, commands);
    } else if (command.program == "flock") {
      if (const auto at = flock_text_at(words)) add_command_text(words[*at], depth, commands);
    } else if (command.program == "find") {
      add_found_commands(words, depth, commands);
    }
    commands.push_back(std::move(command));
    return;
  }
  commands.emplace_back();
}

void add_commands(std::string_view line, int depth, std::vector<SimpleCommand>& commands) {
  // The shell is given the trimmed line, so that is the one to judge.
  for (const Words& words : scan_words(trim(line))) add_command(words, depth, commands);
}

}  // namespace

std::vector<SimpleCommand> split_command_line(std::string_view line) {
  std::vector<SimpleCommand> commands;
  add_commands(line, 0, commands);
  return commands;
}

std::string_view program_file_name(std::string_view word) {
  word = unquote(unquote(trim(word), "\""), "'");
  const std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

std::string normalize_program_word(std::string_view word) {
  return to_lower(program_file_name(word));
}

bool is_listed(const SimpleCommand& command, const std::vector<std::string>& programs) {
  if (command.is_dynamic) return false;
  return std::ranges::any_of(programs, [&](const std::string& entry) {
    return normalize_program_word(entry) == command.program;
  });
}

}  // namespace zelvane::shell
