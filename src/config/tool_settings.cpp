/*
 * Builds the lists that tool settings start from where a document gives none, as a new vector on
 * each call, so that changing one record's list leaves the others alone.
 */
#include "config/tool_settings.h"

namespace zelvane::config {

std::vector<std::string> default_ls_ignore() {
  return {"node_modules/**", "__pycache__/**", ".git/**",  "*.pyc",      ".DS_Store",
          "target/**",       "dist/**",        "build/**", ".vscode/**", ".idea/**"};
}

std::vector<std::string> default_banned_commands() {
  return {"alias", "curl",  "curlie", "wget", "axel",        "aria2c", "nc",      "telnet", "lynx",
          "w3m",   "links", "httpie", "xh",   "http-prompt", "chrome", "firefox", "safari"};
}

// `git` alone has no entry, only chosen subcommands; `git config` is listed just with `--get` and
// `--list`.
std::vector<std::string> default_safe_read_only_commands() {
  // clang-format off
  return {"ls", "echo", "pwd", "date", "cal", "uptime", "whoami", "id", "groups", "env", "printenv",
          "set", "unset", "which", "type", "whereis", "whatis", "uname", "hostname", "df", "du",
          "free", "top", "ps", "kill", "killall", "nice", "nohup", "time", "timeout",
          "git status", "git log", "git diff", "git show", "git branch", "git tag", "git remote",
          "git ls-files", "git ls-remote", "git rev-parse", "git config --get", "git config --list",
          "git describe", "git blame", "git grep", "git shortlog"};
  // clang-format on
}

}  // namespace zelvane::config
