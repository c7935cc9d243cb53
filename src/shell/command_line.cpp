#include "shell/command_line.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <utility>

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
  One,       // The duration of `timeout`, the mask of `taskset`, the new root of `chroot`.
  Leading,   // The architecture of `setarch`, before its options.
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
    {"doas", {.valued = "aCu"}},
    {"run0",
     {.valued = "ugD",
      .long_valued = "area background chdir description group machine nice property setenv "
                     "shell-prompt-prefix slice unit user"}},
    {"systemd-run",
     {.valued = "EHMpu",
      .long_valued = "background description gid host machine nice on-active on-boot "
                     "on-calendar on-startup on-unit-active on-unit-inactive path-property "
                     "property service-type setenv shell-prompt-prefix slice socket-property "
                     "timer-property uid unit working-directory"}},
    {"pkexec", {.long_valued = "user"}},
    {"setpriv",
     {.long_valued = "ambient-caps apparmor-profile bounding-set egid euid groups inh-caps "
                     "landlock-access landlock-rule pdeathsig regid reuid rgid ruid securebits "
                     "selinux-label",
      .starts_nothing = "d",
      .long_starts_nothing = "dump list-caps"}},
    {"exec", {.valued = "a"}},
    {"builtin", {}},
    {"timeout", {.valued = "ks", .long_valued = "kill-after signal"}, Operand::One},
    // An old form gives the adjustment as a word of its own, as `nice 5 cmd`.
    {"nice", {.valued = "n", .long_valued = "adjustment"}, Operand::Number},
    {"setsid", {}},
    // The program, as against bash's keyword, takes a format and an output file.
    {"time", {.valued = "fo", .long_valued = "format output"}},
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
    // Each resource's letter may carry its limits, as "-n512".
    {"prlimit",
     {.valued = "o",
      .optional_value = "cdefilmnqrstuvxy",
      .long_valued = "output",
      .starts_nothing = "p",
      .long_starts_nothing = "pid"}},
    {"numactl",
     {.valued = "CiNmPpw",
      .long_valued = "cpunodebind interleave membind physcpubind preferred preferred-many "
                     "weighted-interleave",
      .starts_nothing = "Hs",
      .long_starts_nothing = "hardware show"}},
    // Each namespace's letter may carry the file to bind it to, as "-m/run/ns".
    {"unshare",
     {.valued = "GlRSw",
      .optional_value = "CimnpTUu",
      .long_valued = "boottime load-interp map-group map-groups map-user map-users monotonic "
                     "propagation root setgid setgroups setuid wd"}},
    {"nsenter",
     {.valued = "GStW",
      .optional_value = "CimnprTUuw",
      .long_valued = "setgid setuid target wdns"}},
    {"chroot", {.long_valued = "groups userspec"}, Operand::One},
    // Its other names imply the architecture.
    {"setarch", {.long_starts_nothing = "list"}, Operand::Leading},
    {"linux32", {}},
    {"linux64", {}},
    {"i386", {}},
    {"x86_64", {}},
    {"uname26", {}},
    {"strace",
     {.valued = "abeEIoOpPsSuUX",
      .long_valued = "abbrev argv0 attach columns const-print-style decode-pids detach-on env "
                     "fault inject interruptible kvm output raw read signal status string-limit "
                     "summary-columns summary-sort-by summary-syscall-overhead syscall-limit trace "
                     "trace-path user verbose write",
      .starts_nothing = "p",
      .long_starts_nothing = "attach"}},
    {"ltrace",
     {.valued = "aADeFlnopsuwxX",
      .long_valued = "align indent library output",
      .starts_nothing = "p"}},
    {"valgrind", {}},
    {"fakeroot", {.valued = "bils", .long_valued = "faked lib"}},
    {"eatmydata", {}},
    {"faketime", {.valued = "p", .long_valued = "date-prog"}, Operand::One},
    {"flock",
     {.valued = "Ew", .long_valued = "conflict-exit-code timeout wait"},
     Operand::LockFile},
    {"xargs",
     {.valued = "adEILnPs",
      .optional_value = "eil",
      .long_valued = "arg-file delimiter max-args max-chars max-procs process-slot-var"}},
    // Programs that start a session's helpers, or a restricted or prepared process, for the program
    // after their options.
    {"ssh-agent", {.valued = "aEOPt", .starts_nothing = "k"}},
    {"dbus-run-session", {.long_valued = "config-file dbus-daemon"}},
    {"dbus-launch", {.long_valued = "autolaunch config-file"}},
    {"systemd-inhibit", {.long_valued = "mode what who why", .long_starts_nothing = "list"}},
    {"xvfb-run",
     {.valued = "efnpsw",
      .long_valued = "error-file server-args server-num wait xauth-file xauth-protocol"}},
    {"chpst", {.valued = "/bcdefLlmnopruU"}},
    {"softlimit", {.valued = "acdfmlopr"}},
    {"setuidgid", {}, Operand::One},
    {"envuidgid", {}, Operand::One},
    {"catchsegv", {}},
};

// The dynamic loader, which runs the program that it is given, under any of its names.
constexpr Wrapper DYNAMIC_LOADER = {
    "ld.so",
    {.long_valued = "argv0 audit glibc-hwcaps-mask glibc-hwcaps-prefix inhibit-rpath library-path "
                    "preload",
     .long_starts_nothing = "help list list-diagnostics list-tunables verify version"}};

bool names_dynamic_loader(std::string_view name) {
  return name == "ld.so" || name.starts_with("ld64.so") ||
         (name.starts_with("ld-") && contains(name, ".so"));
}

const Wrapper* find_wrapper(std::string_view name) {
  if (names_dynamic_loader(name)) return &DYNAMIC_LOADER;
  const auto* wrapper = std::ranges::find(WRAPPERS, name, &Wrapper::name);
  return wrapper == std::end(WRAPPERS) ? nullptr : wrapper;
}

constexpr OptionSyntax ENV_OPTIONS = {.valued = "aCSu",
                                      .long_valued = "argv0 chdir split-string unset"};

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
  if (wrapper.operand == Operand::Leading && !rest.empty() && !is_option(rest.front())) ++count;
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
    case Operand::Leading:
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

// Whether one of the options before the operands is `letter` (alone or among others), or one of
// `long_names`, which may be cut short. A program that `permutes` takes options after its
// operands too.
bool has_option(Rest rest, const OptionSyntax& syntax, char letter, std::string_view long_names,
                bool permutes = false) {
  for (std::size_t at = 0; at < rest.size() && rest[at].text != "--";) {
    if (!is_option(rest[at])) {
      if (!permutes) break;
      ++at;
      continue;
    }
    const std::string_view word = rest[at].text;
    if (word.starts_with("--")) {
      if (names_any(long_names, word.substr(2, word.find('=') - 2))) return true;
    } else {
      for (std::size_t index = 1; index < word.size(); ++index) {
        if (word[index] == letter) return true;
        const std::string_view each = word.substr(index, 1);
        if (contains(syntax.valued, each) || contains(syntax.optional_value, each)) break;
      }
    }
    at += option_length(rest[at], syntax).value_or(1);
  }
  return false;
}

// Of `runuser` and `su`, whose "-c" gives a command text to the user's shell.
constexpr OptionSyntax USER_SHELL_OPTIONS = {
    .valued = "cgGsuw",
    .long_valued = "command group session-command shell supp-group user whitelist-environment"};

constexpr OptionSyntax SCRIPT_OPTIONS = {
    .valued = "BEIOTm",
    .optional_value = "t",
    .long_valued = "command echo log-in log-io log-out log-timing logging-format"};

// `runuser -u USER` starts the program after its options; without "-u" it starts a shell.
std::optional<std::size_t> runuser_words(Rest rest) {
  if (has_option(rest, USER_SHELL_OPTIONS, 'c', "command session-command") ||
      !has_option(rest, USER_SHELL_OPTIONS, 'u', "user")) {
    return std::nullopt;
  }
  return wrapper_words({"runuser", USER_SHELL_OPTIONS}, rest);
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
  if (name == "command") return 1 + option_words(rest);
  // A multi-call program runs the applet that its first word names.
  if (name == "busybox" || name == "toybox") return !rest.empty() && !is_option(rest[0]) ? 1 : 0;
  if (name == "runuser") {
    const auto count = runuser_words(rest);
    return count ? 1 + *count : 0;
  }
  const Wrapper* wrapper = find_wrapper(name);
  if (wrapper == nullptr) return 0;
  const auto count = wrapper_words(*wrapper, rest);
  return count ? 1 + *count : 0;
}

// Bash evaluates the subscript of an array's element wherever a text is taken as a number or a
// variable's name, and runs what substitutions it holds even where the line quoted them:
// `let 'a[$(rm f)]=1'`, `printf -v 'a[$(rm f)]'`, `[[ 'a[$(rm f)]' -eq 1 ]]`.
bool holds_subscript_code(std::string_view text) {
  const std::size_t bracket = text.find('[');
  if (bracket == std::string_view::npos) return false;
  for (std::size_t at = text.find_first_of("$`", bracket); at != std::string_view::npos;
       at = text.find_first_of("$`", at + 1)) {
    // "$()" marks a substitution that the line runs anyway, and that was looked into.
    if (text[at] == '`' || (text.substr(at, 2) == "$(" && text.substr(at, 3) != "$()")) {
      return true;
    }
  }
  return false;
}

// Builtins that read their arguments as numbers or as names of variables.
bool evaluates_arguments(std::string_view builtin) {
  return is_one_of(
      builtin, {"let",   "declare", "typeset", "local",  "export",  "readonly",  "printf",  "read",
                "unset", "test",    "[",       "[[",     "mapfile", "readarray", "getopts", "wait",
                "shift", "return",  "exit",    "ulimit", "break",   "continue",  "kill"});
}

// `${name@P}` expands the variable as a prompt, and runs the substitutions that its value holds.
bool expands_as_prompt(std::string_view text) {
  const std::size_t start = text.find("${");
  return start != std::string_view::npos && text.find("@P}", start) != std::string_view::npos;
}

// Names whose values bash runs or takes for other programs' names (aliases, remembered paths, and
// the prompt of a trace), and those through which git takes settings as `-c` gives them, or
// finds its subcommands as `--exec-path` says.
bool assigns_code(std::string_view assignment) {
  const std::string_view name = assignment.substr(0, assignment.find_first_of("[+="));
  if (is_one_of(name, {"BASH_ALIASES", "BASH_CMDS", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
                       "GIT_EXEC_PATH"})) {
    return true;
  }
  const std::string_view value = assignment.substr(assignment.find('=') + 1);
  return (name == "PS4" && contains_any(value, {"$(", "`"})) || holds_subscript_code(value) ||
         expands_as_prompt(value);
}

// git's options before its subcommand: "-c" and "--config-env" may set an alias that runs a
// shell command, or any of the settings that name a program to run; "--exec-path" moves where
// its subcommands come from.
bool git_sets_commands(Rest arguments) {
  constexpr OptionSyntax GIT_OPTIONS = {
      .valued = "Cc", .long_valued = "config-env exec-path git-dir namespace work-tree"};
  return has_option(arguments, GIT_OPTIONS, 'c', "config-env exec-path");
}

// Whether the command takes a text of its own as code, or changes which program a name starts,
// so that it may start any program.
bool runs_code_of_its_own(std::string_view program, Rest arguments) {
  if (std::ranges::any_of(arguments,
                          [](const Word& word) { return expands_as_prompt(word.text); })) {
    return true;
  }
  // The callback of `mapfile -C` runs as a command for every few lines read.
  if (is_one_of(program, {"mapfile", "readarray"}) &&
      has_option(arguments, {.valued = "CcdnOsu"}, 'C', "")) {
    return true;
  }
  if (evaluates_arguments(program)) {
    return std::ranges::any_of(arguments, [](const Word& word) {
      return holds_subscript_code(word.text) || assigns_code(word.text);
    });
  }
  // An alias runs its text in place of its name, later in the line and in the shell's later calls.
  if (program == "alias") {
    return std::ranges::any_of(arguments,
                               [](const Word& word) { return contains(word.text, "="); });
  }
  if (program == "hash") return has_option(arguments, {.valued = "p"}, 'p', "");
  if (program == "enable") return has_option(arguments, {.valued = "f"}, 'f', "");
  if (program == "compgen") {
    constexpr OptionSyntax COMPGEN_OPTIONS = {.valued = "ACFGPSWXo"};
    return std::ranges::any_of(std::string_view("CFW"), [&](char letter) {
      return has_option(arguments, COMPGEN_OPTIONS, letter, "");
    });
  }
  if (program == "script") return has_option(arguments, SCRIPT_OPTIONS, 'c', "command");
  if (program == "su" || program == "runuser") {
    return has_option(arguments, USER_SHELL_OPTIONS, 'c', "command session-command", true);
  }
  // `sg GROUP COMMAND` and `watch COMMAND` give the command to a shell.
  if (program == "sg" || program == "watch") {
    return std::ranges::count_if(arguments, std::not_fn(is_option)) > (program == "sg" ? 1 : 0);
  }
  if (program == "git") return git_sets_commands(arguments);
  return false;
}

// Each level takes one level of quotes off the words of `eval`, so a command hidden deeper would
// need a line of exponential length. Beyond it, `eval` counts as a plain wrapper, which keeps the
// work linear in the line's length; so does the program of `find -exec`. A command text of `trap`
// or `flock -c` there counts as any program.
constexpr int DEEPEST_EVAL = 16;

void add_commands(std::string_view line, int depth, std::vector<SimpleCommand>& commands);
void add_command(Rest words, int depth, std::vector<SimpleCommand>& commands);

// A text that the command runs as a line of its own.
void add_line_text(std::string_view text, int depth, std::vector<SimpleCommand>& commands) {
  if (depth < DEEPEST_EVAL) return add_commands(text, depth + 1, commands);
  commands.push_back({normalize_program_word(text), {std::string(text)}, true});
}

void add_command_text(const Word& text, int depth, std::vector<SimpleCommand>& commands) {
  add_line_text(text.text, depth, commands);
}

// Variables whose value a program runs as a command line when it needs a differ, an editor, a
// pager, a transport or a prompt for a password.
constexpr std::string_view COMMAND_VARIABLES[] = {
    "GIT_EXTERNAL_DIFF",
    "GIT_SSH_COMMAND",
    "GIT_SSH",
    "GIT_EDITOR",
    "GIT_SEQUENCE_EDITOR",
    "GIT_PAGER",
    "GIT_ASKPASS",
    "GIT_PROXY_COMMAND",
    "EDITOR",
    "VISUAL",
    "PAGER",
    "MANPAGER",
    "SYSTEMD_PAGER",
    "SYSTEMD_EDITOR",
    "SSH_ASKPASS",
    "SUDO_ASKPASS",
    "SUDO_EDITOR",
    "KUBE_EDITOR",
    "GH_EDITOR",
    "GH_PAGER",
    "PROMPT_COMMAND",
    "LESSOPEN",
    "LESSCLOSE",
    "BROWSER",
    "FCEDIT",
    "RSYNC_RSH",
    "CVS_RSH",
    "SVN_EDITOR",
    "SVN_SSH",
    "HGEDITOR",
};

// The value of an assignment to one of those variables.
std::optional<std::string_view> command_value(std::string_view word) {
  if (!is_assignment(word)) return std::nullopt;
  if (!is_one_of(word.substr(0, word.find_first_of("[+=")), COMMAND_VARIABLES)) {
    return std::nullopt;
  }
  return word.substr(word.find('=') + 1);
}

constexpr std::string_view SHELLS[] = {"sh",   "bash", "rbash", "dash", "ash", "zsh", "ksh",
                                       "mksh", "lksh", "yash",  "fish", "csh", "tcsh"};

// How a shell reads its arguments: options up to the first operand, where each "o" or "O" of a
// short option takes the name after it (`-euo pipefail`), and "-c" makes that operand the text
// to run. Without it, a script's name, unless "-s" or the lack of one has it read its input.
struct ShellArguments {
  std::optional<std::size_t> operand;
  bool has_command = false;
  bool reads_input = false;
  bool runs_unseen_text = false;
  bool runs_nothing = false;  // `--version` and `--help`.
};

// Names for a program's own input, as a script that a shell reads.
bool names_standard_input(std::string_view word) {
  return is_one_of(word, {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"});
}

ShellArguments read_shell_arguments(Rest arguments) {
  ShellArguments read;
  bool reads_script = true;
  std::size_t at = 0;
  while (at < arguments.size()) {
    const std::string_view word = arguments[at].text;
    if (word == "--" || word == "-") {
      ++at;
      break;
    }
    if (is_one_of(word, {"--version", "--help"})) read.runs_nothing = true;
    if (is_one_of(word, {"--rcfile", "--init-file"})) {
      at += 2;
    } else if (word.starts_with("--")) {
      ++at;
    } else if (word.starts_with('-') || word.starts_with('+')) {
      if (word.starts_with('-')) {
        read.has_command = read.has_command || contains(word, "c");
        reads_script = reads_script && !contains(word, "s");
      }
      at += 1 + static_cast<std::size_t>(std::ranges::count_if(
                    word, [](char letter) { return letter == 'o' || letter == 'O'; }));
    } else {
      break;
    }
  }
  if (at < arguments.size()) read.operand = at;
  // A `-c` whose text the line leaves out gets it when the line runs, as from `xargs bash -c`.
  read.runs_unseen_text = read.has_command && !read.operand;
  read.reads_input =
      !read.has_command && !read.runs_nothing &&
      (!reads_script || !read.operand || names_standard_input(arguments[*read.operand].text));
  return read;
}

// Where the text of a shell's `-c` stands among its arguments.
std::optional<std::size_t> shell_command_at(Rest arguments) {
  const ShellArguments read = read_shell_arguments(arguments);
  return read.has_command ? read.operand : std::nullopt;
}

// The commands of tmux that run a shell command, with the short options that take a value. The
// condition of `if-shell` is its first operand; the others run their operand as a line, or their
// operands as a program and its arguments.
struct TmuxCommand {
  std::string_view name;
  std::string_view alias;
  std::string_view valued;
  bool is_condition = false;
};

constexpr TmuxCommand TMUX_COMMANDS[] = {
    {"new-session", "new", "cefFnstxy"},
    {"new-window", "neww", "ceFnt"},
    {"split-window", "splitw", "ceFlpt"},
    {"respawn-pane", "respawnp", "cet"},
    {"respawn-window", "respawnw", "cet"},
    {"run-shell", "run", "cdt"},
    {"if-shell", "if", "t", true},
    {"pipe-pane", "pipep", "t"},
    {"display-popup", "popup", "bcdehsStTwxy"},
};

// tmux takes a command by its alias or by any start of its name.
const TmuxCommand* find_tmux_command(std::string_view name) {
  if (name.empty()) return nullptr;
  const auto* found = std::ranges::find_if(TMUX_COMMANDS, [&](const TmuxCommand& command) {
    return command.alias == name || command.name.starts_with(name);
  });
  return found == std::end(TMUX_COMMANDS) ? nullptr : found;
}

// The words of short options that `valued` says take a value: 1, or 2 with the value in the next.
std::size_t short_option_length(std::string_view word, std::string_view valued) {
  const std::size_t letter = word.find_first_of(valued, 1);
  return letter != std::string_view::npos && letter + 1 == word.size() ? 2 : 1;
}

// What one command of tmux runs.
void add_tmux_command(Rest words, int depth, std::vector<SimpleCommand>& commands) {
  const TmuxCommand* command = find_tmux_command(words.front().text);
  if (command == nullptr) return;
  std::size_t at = 1;
  while (at < words.size() && is_option(words[at])) {
    if (words[at].text == "--") {
      ++at;
      break;
    }
    at += short_option_length(words[at].text, command->valued);
  }
  const Rest operands = words.subspan(std::min(at, words.size()));
  if (operands.size() == 1 || (command->is_condition && !operands.empty())) {
    add_command_text(operands.front(), depth, commands);
  } else if (operands.size() > 1 && depth < DEEPEST_EVAL) {
    add_command(operands, depth + 1, commands);
  }
}

// The shell commands that tmux is given: that of its own "-c", and those of its commands, which a
// word ";" parts.
void add_tmux_commands(Rest arguments, int depth, std::vector<SimpleCommand>& commands) {
  constexpr std::string_view GLOBAL_VALUED = "cfLST";
  std::size_t at = 0;
  while (at < arguments.size() && is_option(arguments[at])) {
    const std::string_view word = arguments[at].text;
    if (word == "--") {
      ++at;
      break;
    }
    const std::size_t length = short_option_length(word, GLOBAL_VALUED);
    const std::size_t letter = word.find_first_of(GLOBAL_VALUED, 1);
    if (letter != std::string_view::npos && word[letter] == 'c') {
      if (length == 1) {
        add_line_text(word.substr(letter + 1), depth, commands);
      } else if (at + 1 < arguments.size()) {
        add_command_text(arguments[at + 1], depth, commands);
      }
    }
    at += length;
  }
  while (at < arguments.size()) {
    std::size_t end = at;
    while (end < arguments.size() && arguments[end].text != ";") ++end;
    if (end > at) add_tmux_command(arguments.subspan(at, end - at), depth, commands);
    at = end + 1;
  }
}

// The program that `start-stop-daemon --start` runs, with its arguments after "--": the value of
// `--startas`, or else that of `--exec`.
std::optional<Words> daemon_command(Rest words) {
  constexpr OptionSyntax OPTIONS = {
      .valued = "acdgIkNnOPprRsux",
      .long_valued =
          "chdir chroot chuid exec group iosched name nicelevel notify-timeout output "
          "pidfile procsched retry signal startas umask user"};
  bool starts = false;
  std::optional<Word> exec;
  std::optional<Word> start_as;
  std::size_t at = 1;
  for (; at < words.size() && words[at].text != "--";) {
    const Word& option = words[at];
    if (!is_option(option)) {
      ++at;
      continue;
    }
    const std::string_view word = option.text;
    // "--start" is whole, not the start of "--startas".
    const std::size_t length = word == "--start" ? 1 : option_length(option, OPTIONS).value_or(1);
    const auto value = [&](std::size_t offset) {
      return length == 2 ? (at + 1 < words.size() ? std::optional(words[at + 1]) : std::nullopt)
                         : std::optional(Word{std::string(word.substr(offset)), option.is_dynamic});
    };
    if (word.starts_with("--")) {
      const std::size_t equals = word.find('=');
      const std::string_view name = word.substr(2, equals - 2);
      const std::size_t offset = equals == std::string_view::npos ? word.size() : equals + 1;
      starts = starts || name == "start";
      if (name.size() > 1 && std::string_view("exec").starts_with(name)) exec = value(offset);
      if (name.size() > 5 && std::string_view("startas").starts_with(name)) {
        start_as = value(offset);
      }
    } else {
      const std::size_t letter = word.find_first_of(OPTIONS.valued, 1);
      starts = starts || contains(word.substr(0, letter), "S");
      if (letter != std::string_view::npos && word[letter] == 'x') exec = value(letter + 1);
      if (letter != std::string_view::npos && word[letter] == 'a') start_as = value(letter + 1);
    }
    at += length;
  }
  const std::optional<Word>& program = start_as ? start_as : exec;
  if (!starts || !program) return std::nullopt;
  Words command{*program};
  if (at < words.size()) {
    command.insert(command.end(), words.begin() + static_cast<std::ptrdiff_t>(at + 1), words.end());
  }
  return command;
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

// Where `env -S TEXT` (or `--split-string`) stands among env's words, how many words it takes,
// and its text.
struct SplitString {
  std::size_t at = 0;
  std::size_t length = 0;
  std::string_view text;
};

std::optional<SplitString> find_split_string(Rest words) {
  for (std::size_t at = 1; at < words.size() && is_option(words[at]) && words[at].text != "--";) {
    const std::string_view word = words[at].text;
    const std::size_t length =
        std::min(option_length(words[at], ENV_OPTIONS).value_or(1), words.size() - at);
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
    if (value) return SplitString{at, length, length == 2 ? words[at + 1].text : *value};
    at += length;
  }
  return std::nullopt;
}

// The arguments that env makes of the text of `-S`: blanks and `\_` between them, quotes and
// backslashes as env reads them, and nothing after `\c` or a `#` that starts an argument. A
// `${NAME}` stands for what only running the line tells.
Words split_env_string(std::string_view text, bool is_dynamic) {
  Words words;
  std::optional<Word> word;
  const auto part = [&]() -> Word& {
    return word ? *word : word.emplace(Word{.is_dynamic = is_dynamic});
  };
  const auto end_word = [&] {
    if (word) words.push_back(std::move(*word));
    word.reset();
  };
  char quote = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    const bool escaped = c == '\\' && at + 1 < text.size();
    if (quote == '\'') {
      if (escaped && (text[at + 1] == '\\' || text[at + 1] == '\'')) {
        part().text += text[++at];
      } else if (c == '\'') {
        quote = 0;
      } else {
        part().text += c;
      }
    } else if (escaped) {
      const char escape = text[++at];
      constexpr std::string_view CONTROLS = "fnrtv";
      if (escape == '_' && quote == 0) {
        end_word();
      } else if (escape == 'c') {
        break;
      } else if (const std::size_t control = CONTROLS.find(escape);
                 control != std::string_view::npos) {
        part().text += "\f\n\r\t\v"[control];
      } else {
        part().text += escape == '_' ? ' ' : escape;
      }
    } else if (quote == 0 && contains(" \t\n\v\f\r", std::string_view(&c, 1))) {
      end_word();
    } else if (quote == 0 && (c == '\'' || c == '"')) {
      quote = c;
      part();
    } else if (quote == '"' && c == '"') {
      quote = 0;
    } else if (quote == 0 && c == '#' && !word) {
      break;
    } else {
      if (text.substr(at, 2) == "${") part().is_dynamic = true;
      part().text += c;
    }
  }
  end_word();
  return words;
}

// The names that a word may give a program that runs it: its first word, the value of an option,
// and the first word of each command of each text in quotes within it.
void add_mentions(const Word& word, std::vector<std::string>& mentions) {
  const std::size_t first = mentions.size();
  // Once for each word, so that the names can be counted against the line's text.
  const auto add = [&](std::string_view text) {
    std::string name(program_file_name(text));
    if (!name.empty() && std::ranges::find(mentions.begin() + static_cast<std::ptrdiff_t>(first),
                                           mentions.end(), name) == mentions.end()) {
      mentions.push_back(std::move(name));
    }
  };
  add(first_shell_word(word.text));
  if (const std::size_t equals = word.text.find('=');
      word.text.starts_with('-') && equals != std::string::npos) {
    add(first_shell_word(std::string_view(word.text).substr(equals + 1)));
  }
  for (const std::string& head : word.quoted_heads) add(head);
}

void add_mentions(Rest words, std::vector<std::string>& mentions) {
  for (const Word& word : words) add_mentions(word, mentions);
}

// Splits the text of `env -S` into env's words, in place of the option.
std::optional<Words> expand_split_string(Rest words, std::vector<std::string>& mentions) {
  const auto found = find_split_string(words);
  if (!found) return std::nullopt;
  const Words split =
      split_env_string(found->text, words[found->at + found->length - 1].is_dynamic);
  add_mentions(split, mentions);
  Words expanded(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(found->at));
  expanded.insert(expanded.end(), split.begin(), split.end());
  expanded.insert(expanded.end(),
                  words.begin() + static_cast<std::ptrdiff_t>(found->at + found->length),
                  words.end());
  return expanded;
}

// Whether the program gives a text of its arguments to a shell: a shell's `-c`, `su -c`,
// `script -c`, `watch`, `sg` and `ssh`.
bool hands_text_to_shell(std::string_view program, Rest arguments) {
  if (is_one_of(program, SHELLS)) return shell_command_at(arguments).has_value();
  if (program == "su" || program == "runuser") {
    return has_option(arguments, USER_SHELL_OPTIONS, 'c', "command session-command", true);
  }
  if (program == "script") return has_option(arguments, SCRIPT_OPTIONS, 'c', "command");
  return is_one_of(program, {"watch", "sg", "ssh"});
}

// Where the words that a shell is given to run begin: after such a program, whether the command
// starts it or an unknown one does, as `docker exec box sh -c TEXT`.
std::optional<std::size_t> shell_text_start(Rest words) {
  // The options of su are read to the end, so only its first word is, which keeps this linear.
  bool passed_user_shell = false;
  for (std::size_t at = 0; at < words.size(); ++at) {
    if (words[at].is_dynamic) continue;
    const std::string program = normalize_program_word(words[at].text);
    const bool user_shell = program == "su" || program == "runuser";
    if (user_shell && std::exchange(passed_user_shell, true)) continue;
    if (hands_text_to_shell(program, words.subspan(at + 1))) return at + 1;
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
      // Its words are find's, which name what they name already.
      const std::size_t first = commands.size();
      add_command(program, depth + 1, commands);
      for (SimpleCommand& command : std::span(commands).subspan(first)) command.mentions.clear();
    } else {
      commands.push_back({normalize_program_word(program.front().text), texts_of(program), true});
    }
  }
}

// The names that a text given to a shell may run: each of its words, as a line of its own. A text
// that is one plain word names no more than the word itself. Gives whether a program of it only
// running tells.
bool add_text_mentions(std::string_view text, int depth, std::vector<std::string>& mentions) {
  if (text.find_first_of(" \t\n;&|()<>'\"\\$`") == std::string_view::npos) return false;
  if (depth >= DEEPEST_EVAL) {
    mentions.emplace_back(program_file_name(first_shell_word(text)));
    return true;
  }
  std::vector<SimpleCommand> commands;
  add_commands(text, depth + 1, commands);
  for (SimpleCommand& command : commands) {
    std::ranges::move(command.mentions, std::back_inserter(mentions));
  }
  return std::ranges::any_of(commands, &SimpleCommand::is_dynamic);
}

// Where the line that the shell after `start` runs begins, where the program before it is a shell
// with `-c`, or ssh, whose remote shell runs its words after the host.
std::optional<std::size_t> shell_line_at(Rest words, std::size_t start) {
  const std::string program = normalize_program_word(words[start - 1].text);
  const Rest rest = words.subspan(start);
  if (is_one_of(program, SHELLS)) {
    const auto at = shell_command_at(rest);
    return at ? std::optional(start + *at) : std::nullopt;
  }
  if (program != "ssh") return std::nullopt;
  constexpr OptionSyntax SSH_OPTIONS = {.valued = "BbcDEeFIiJLlmOoPpQRSWw"};
  std::size_t at = 0;
  while (at < rest.size() && is_option(rest[at])) {
    if (rest[at].text == "--") {
      ++at;
      break;
    }
    at += option_length(rest[at], SSH_OPTIONS).value_or(1);
  }
  return at + 1 < rest.size() ? std::optional(start + at + 1) : std::nullopt;
}

// Whether the program runs the commands of its input: a shell without a script of its own,
// `source` of the input itself, the shell that `script` starts, or a job of `at`.
bool runs_its_input(std::string_view program, Rest arguments) {
  if (is_one_of(program, SHELLS)) return read_shell_arguments(arguments).reads_input;
  if (program == "script") return !has_option(arguments, SCRIPT_OPTIONS, 'c', "command");
  if (program == "at" || program == "batch") {
    // Those that list, show or remove jobs, or read the job from a file, run no input.
    constexpr OptionSyntax AT_OPTIONS = {.valued = "fqt"};
    return std::ranges::none_of(std::string_view("cdflr"), [&](char letter) {
      return has_option(arguments, AT_OPTIONS, letter, "");
    });
  }
  if (program != "source" && program != ".") return false;
  if (!arguments.empty() && arguments.front().text == "--") arguments = arguments.subspan(1);
  return !arguments.empty() && names_standard_input(arguments.front().text);
}

// Whether what the program runs is made when the line runs: the commands of an input that the
// line does not show, or a shell's `-c` text that it leaves out.
bool runs_unseen_commands(std::string_view program, Rest arguments, bool has_input) {
  if (is_one_of(program, SHELLS) && read_shell_arguments(arguments).runs_unseen_text) return true;
  return !has_input && runs_its_input(program, arguments);
}

// `{}` stands for each file that `find -exec` or `xargs -I {}` finds, which may be any program.
bool holds_found_name(const Word& word) { return contains(word.text, "{}"); }

// Adds the commands of the texts that `program` runs as lines: the `-c` text and the here-strings
// of a shell, the shell commands of tmux, and the values of `export` that name a command.
bool add_program_lines(std::string_view program, Rest arguments,
                       const std::vector<std::string>& input_texts, int depth,
                       std::vector<SimpleCommand>& commands) {
  if (is_one_of(program, SHELLS)) {
    const auto at = shell_command_at(arguments);
    if (at) add_command_text(arguments[*at], depth, commands);
    for (const std::string& text : input_texts) add_line_text(text, depth, commands);
    return at.has_value();
  }
  if (runs_its_input(program, arguments)) {
    for (const std::string& text : input_texts) add_line_text(text, depth, commands);
    return false;
  }
  if (program == "tmux") {
    add_tmux_commands(arguments, depth, commands);
    return false;
  }
  if (is_one_of(program, {"export", "declare", "typeset", "local", "readonly"})) {
    for (const Word& word : arguments) {
      if (const auto value = command_value(word.text)) add_line_text(*value, depth, commands);
    }
  }
  return false;
}

// The program of one simple command, and first the commands that it runs as lines of their own
// (those of `eval`, `trap`, `flock -c`, a shell, tmux and the variables that name a command) or
// for what it finds (`find -exec`).
void add_command(Rest words, int depth, std::vector<SimpleCommand>& commands) {
  if (words.empty()) return commands.push_back({});
  std::vector<std::string> mentions;
  add_mentions(words, mentions);
  const Rest written = words;
  // A shell given its input by a here-string reads it as lines, and one given a file as a script.
  const std::vector<std::string>& input_texts = words.front().input_texts;
  const bool reads_file = words.front().reads_file;
  Words split;  // The words once `env -S` is split, or `start-stop-daemon` read.
  // An assignment before the program, or alone, or one that env makes, may set what bash or the
  // program runs later.
  std::optional<std::string> code_assignment;
  int splits = 0;
  while (!words.empty()) {
    if (!words.front().is_dynamic && normalize_program_word(words.front().text) == "env") {
      if (auto expanded = expand_split_string(words, mentions)) {
        // Each split copies the words after it, so past a few the command counts as any program.
        if (++splits > DEEPEST_EVAL) {
          commands.push_back({"env", texts_of(words), true, std::move(mentions)});
          return;
        }
        split = std::move(*expanded);
        words = split;
        continue;
      }
    }
    if (!words.front().is_dynamic &&
        normalize_program_word(words.front().text) == "start-stop-daemon") {
      if (auto started = daemon_command(words)) {
        split = std::move(*started);
        words = split;
        continue;
      }
    }
    const std::size_t count = words_to_skip(words);
    for (const Word& word : words.first(std::min(std::max<std::size_t>(count, 1), words.size()))) {
      if (!code_assignment && is_assignment(word.text) && assigns_code(word.text)) {
        code_assignment = word.text;
      }
      if (const auto value = command_value(word.text)) add_line_text(*value, depth, commands);
    }
    if (count > 0) {
      words = words.subspan(std::min(count, words.size()));
      continue;
    }
    SimpleCommand command{
        normalize_program_word(words.front().text), texts_of(words),
        words.front().is_dynamic || holds_found_name(words.front()) || code_assignment.has_value()};
    command.starts_named = !words.front().is_dynamic && !holds_found_name(words.front());
    const Rest arguments = words.subspan(1);
    if (!command.is_dynamic && runs_code_of_its_own(command.program, arguments)) {
      command.is_dynamic = true;
    }
    if (command.program == "eval") {
      Rest evaluated = arguments;
      if (!evaluated.empty() && evaluated.front().text == "--") evaluated = evaluated.subspan(1);
      if (depth >= DEEPEST_EVAL) {
        words = evaluated;
        continue;
      }
      add_commands(join(texts_of(evaluated), " "), depth + 1, commands);
    } else if (command.program == "trap") {
      if (const auto at = trap_action_at(words)) add_command_text(words[*at], depth, commands);
    } else if (command.program == "flock") {
      if (const auto at = flock_text_at(words)) add_command_text(words[*at], depth, commands);
    } else if (command.program == "find") {
      add_found_commands(words, depth, commands);
    }
    // The texts that the program runs as lines are judged by their commands; a shell that some
    // other program is given (`docker exec box sh -c TEXT`) by what they name.
    const bool reads_lines =
        add_program_lines(command.program, arguments, input_texts, depth, commands);
    // Commands that come through a pipe, or through an input that the command inherits, are
    // made when the line runs.
    if (runs_unseen_commands(command.program, arguments, !input_texts.empty() || reads_file)) {
      command.is_dynamic = true;
    }
    if (const auto start = shell_text_start(written); start && !reads_lines) {
      // A program there that only running tells may be any.
      const auto line = shell_line_at(written, *start);
      for (std::size_t at = *start; at < written.size(); ++at) {
        if (add_text_mentions(written[at].text, depth, mentions) && at == line) {
          command.is_dynamic = true;
        }
      }
    }
    command.mentions = std::move(mentions);
    commands.push_back(std::move(command));
    return;
  }
  SimpleCommand command;
  if (code_assignment) command = {.words = {std::move(*code_assignment)}, .is_dynamic = true};
  command.mentions = std::move(mentions);
  commands.push_back(std::move(command));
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
