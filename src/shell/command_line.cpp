#include "shell/command_line.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "base/text.h"
#include "shell/grammar.h"
#include "shell/word_scanner.h"

namespace zelvane::shell {
namespace {

using Rest = std::span<const std::string>;

std::string_view unquote(std::string_view text, std::string_view quote) {
  return trim_suffixes(trim_prefixes(text, quote), quote);
}

bool is_option(std::string_view word) { return word.starts_with('-'); }

// Each of these counts the words after a wrapper that belong to the wrapper itself.

std::size_t sudo_words(Rest rest) {
  std::size_t count = 0;
  while (count < rest.size() && is_option(rest[count])) {
    if (rest[count] == "--") return count + 1;
    count += is_one_of(rest[count], {"-u", "-g", "-h", "-p", "-C", "-t", "-T", "-r"}) ? 2 : 1;
  }
  return count;
}

std::size_t env_words(Rest rest) {
  std::size_t count = 0;
  for (const std::string& word : rest) {
    if (!is_option(word) && word.find('=', 1) == std::string::npos) break;
    ++count;
    if (word == "--") break;
  }
  return count;
}

std::size_t nice_words(Rest rest) {
  if (rest.empty()) return 0;
  if (is_one_of(rest.front(), {"-n", "--adjustment"})) return 2;
  return is_option(rest.front()) || parse_number<std::int32_t>(rest.front()) ? 1 : 0;
}

std::size_t option_words(Rest rest) {
  return static_cast<std::size_t>(std::ranges::find_if_not(rest, is_option) - rest.begin());
}

// How many words at the start of `words` to pass over; none when the first is the program.
std::size_t words_to_skip(Rest words) {
  const std::string& word = words.front();
  if (is_assignment(word)) return 1;

  const std::string name = normalize_program_word(word);
  const Rest rest = words.subspan(1);
  if (name.empty() || name == "nohup") return 1;
  if (name == "sudo") return 1 + sudo_words(rest);
  if (name == "env") return 1 + env_words(rest);
  if (name == "nice") return 1 + nice_words(rest);
  if (name == "time" || name == "command") return 1 + option_words(rest);
  return 0;
}

SimpleCommand to_command(Rest words) {
  while (!words.empty()) {
    const std::size_t count = words_to_skip(words);
    if (count == 0) return {normalize_program_word(words.front()), {words.begin(), words.end()}};
    words = words.subspan(std::min(count, words.size()));
  }
  return {};
}

}  // namespace

std::vector<SimpleCommand> split_command_line(std::string_view line) {
  std::vector<SimpleCommand> commands;
  // The shell is given the trimmed line, so that is the one to judge.
  for (const Words& words : scan_words(trim(line))) commands.push_back(to_command(words));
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
  return std::ranges::any_of(programs, [&](const std::string& entry) {
    return normalize_program_word(entry) == command.program;
  });
}

}  // namespace zelvane::shell
