/*
 * Defines one plain record for each built-in tool, with its name, its description and, for some,
 * limits and lists. Member initialisers are the defaults, and `fields()` pairs the members with
 * their keys so that generic code can fill a record. A key that is given replaces its member
 * whole, lists included, and the other members keep their defaults. The records themselves check
 * nothing, such as whether two limits agree.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/fields.h"

// The settings of the built-in tools. An initialiser applies where Config.toml leaves the key out.
namespace zelvane::config {

std::vector<std::string> default_ls_ignore();
std::vector<std::string> default_banned_commands();
std::vector<std::string> default_safe_read_only_commands();

// What the viewer reads of a file by default, in bytes.
inline constexpr std::uint64_t DEFAULT_MAX_VIEWED_FILE_SIZE = 256000;
// The most of a rule or skill file that is read: they go into every request, and each open session
// holds them.
inline constexpr std::size_t MAX_INSTRUCTION_FILE_SIZE = DEFAULT_MAX_VIEWED_FILE_SIZE;

// Like the records below, it is complete without any input: an empty section gives `core_view`
// with the default limit.
struct ToolViewConfig {
  std::string tool_name = "core_view";
  // 256000 bytes are 250 KiB, not 256. MAX_INSTRUCTION_FILE_SIZE derives from the same constant,
  // so to move the viewer's limit alone, change this initialiser and not the constant.
  std::uint64_t max_file_size = DEFAULT_MAX_VIEWED_FILE_SIZE;  // In bytes.
  // The tests tell this fallback from the built-in document's text by its ending: the document's
  // descriptions end with a line break, so the defaults here must not. Both start with `[CORE
  // SYSTEM] `.
  std::string description =
      "[CORE SYSTEM] File viewing tool that reads and "
      "displays the contents of files with line numbers.";

  static constexpr std::string_view NAME = "ToolViewConfig";
  // A member without an entry here has no key, so a document could not set it.
  static constexpr auto fields() {
    using Self = ToolViewConfig;
    return std::tuple{field("tool_name", &Self::tool_name),
                      field("max_file_size", &Self::max_file_size),
                      field("description", &Self::description)};
  }
};

struct ToolWriteConfig {
  std::string tool_name = "core_write";
  std::string description =
      "[CORE SYSTEM] File writing tool that creates or updates files in the filesystem.";

  static constexpr std::string_view NAME = "ToolWriteConfig";
  static constexpr auto fields() {
    using Self = ToolWriteConfig;
    return std::tuple{field("tool_name", &Self::tool_name),
                      field("description", &Self::description)};
  }
};

// Its section may be headed `core_edit` or `tool_edit`, but not both in one document. The heading
// is independent of `tool_name`, which can be changed within either.
struct ToolEditConfig {
  std::string tool_name = "core_edit";
  std::string description =
      "[CORE SYSTEM] Edits files by replacing text, creating new files, or deleting content.";

  static constexpr std::string_view NAME = "ToolEditConfig";
  static constexpr auto fields() {
    using Self = ToolEditConfig;
    return std::tuple{field("tool_name", &Self::tool_name),
                      field("description", &Self::description)};
  }
};

struct ToolLsConfig {
  std::string tool_name = "core_ls";
  // The built-in document sets 1000, so changing this number affects only a document that leaves
  // the key out.
  std::uint64_t max_ls_files = 100;
  // A document that wants one more glob has to repeat these ten, as its list takes their place.
  std::vector<std::string> default_ignore = default_ls_ignore();  // Globs that are always skipped.
  std::string description =
      "[CORE SYSTEM] List directory contents. Shows files and directories in specified path.";

  static constexpr std::string_view NAME = "ToolLsConfig";
  static constexpr auto fields() {
    using Self = ToolLsConfig;
    return std::tuple{
        field("tool_name", &Self::tool_name), field("max_ls_files", &Self::max_ls_files),
        field("default_ignore", &Self::default_ignore), field("description", &Self::description)};
  }
};

struct ToolGlobConfig {
  std::string tool_name = "core_glob";
  // A count of results. It is separate from the limits for listing and grep, though all three
  // start at 100.
  std::uint64_t max_glob_results = 100;
  std::string description =
      "[CORE SYSTEM] Fast file pattern matching tool that finds files by name and pattern.";

  static constexpr std::string_view NAME = "ToolGlobConfig";
  static constexpr auto fields() {
    using Self = ToolGlobConfig;
    return std::tuple{field("tool_name", &Self::tool_name),
                      field("max_glob_results", &Self::max_glob_results),
                      field("description", &Self::description)};
  }
};

struct ToolGrepConfig {
  std::string tool_name = "core_grep";
  std::uint64_t max_grep_results = 100;
  std::string description =
      "[CORE SYSTEM] Search file contents for text patterns. "
      "Returns matching file paths and contexts.";

  static constexpr std::string_view NAME = "ToolGrepConfig";
  static constexpr auto fields() {
    using Self = ToolGrepConfig;
    return std::tuple{field("tool_name", &Self::tool_name),
                      field("max_grep_results", &Self::max_grep_results),
                      field("description", &Self::description)};
  }
};

// Only the name and the description can be set here; there is no key for a size or a time limit.
struct ToolFetchConfig {
  std::string tool_name = "core_fetch";
  std::string description =
      "[CORE SYSTEM] Fetches content from a URL and returns it in the specified format.";

  static constexpr std::string_view NAME = "ToolFetchConfig";
  static constexpr auto fields() {
    using Self = ToolFetchConfig;
    return std::tuple{field("tool_name", &Self::tool_name),
                      field("description", &Self::description)};
  }
};

struct ToolDiagnosticsConfig {
  std::string tool_name = "core_diagnostics";
  std::string description = "[CORE SYSTEM] Get diagnostics for a file and/or project.";

  static constexpr std::string_view NAME = "ToolDiagnosticsConfig";
  static constexpr auto fields() {
    using Self = ToolDiagnosticsConfig;
    return std::tuple{field("tool_name", &Self::tool_name),
                      field("description", &Self::description)};
  }
};

struct ToolTodoWriteConfig {
  std::string tool_name = "core_todo_write";
  std::string description = "[CORE SYSTEM] Manage task lists and track progress";

  static constexpr std::string_view NAME = "ToolTodoWriteConfig";
  static constexpr auto fields() {
    using Self = ToolTodoWriteConfig;
    return std::tuple{field("tool_name", &Self::tool_name),
                      field("description", &Self::description)};
  }
};

// An entry in its lists is a single word such as `ls` or a command with its subcommand such as
// `git status`.
struct ToolBashConfig {
  std::string tool_name = "core_bash";
  // Empty unless a document fills it; the built-in one names `rm`, `unlink` and `mv`.
  std::vector<std::string> need_confirm_commands;
  std::vector<std::string> banned_commands = default_banned_commands();
  // The built-in document must list at least all of these, which a test checks, so an entry added
  // to the default has to be added there too.
  std::vector<std::string> safe_read_only_commands = default_safe_read_only_commands();
  std::string description =
      "[CORE SYSTEM] Executes a given bash command in a persistent shell session.";

  static constexpr std::string_view NAME = "ToolBashConfig";
  static constexpr auto fields() {
    using Self = ToolBashConfig;
    return std::tuple{field("tool_name", &Self::tool_name),
                      field("need_confirm_commands", &Self::need_confirm_commands),
                      field("banned_commands", &Self::banned_commands),
                      field("safe_read_only_commands", &Self::safe_read_only_commands),
                      field("description", &Self::description)};
  }
};

// A document may leave this whole section out, and every initialiser below then applies.
struct ToolBrowserConfig {
  std::string tool_name = "core_browser";
  // These three hold the names of browser actions.
  std::vector<std::string> need_confirm_commands = {"evaluate"};
  // An empty list in a document is not the same as a missing key: for `need_confirm_commands` it
  // removes `evaluate`, which the built-in document does.
  std::vector<std::string> banned_commands;
  std::vector<std::string> safe_read_only_commands;
  // Kept apart from its arguments: the defaults together give `node worker/browser-worker.js`, and
  // a document that changes only the command still passes the script path.
  std::string worker_command = "node";
  std::vector<std::string> worker_args = {"worker/browser-worker.js"};
  bool headless = true;
  // 15 seconds, with a maximum of 60 below. The two are separate keys, so a document that lowers
  // only the maximum keeps this default.
  std::uint64_t default_timeout_ms = 15000;
  std::uint64_t max_timeout_ms = 60000;
  std::size_t max_parallel_sessions = 4;
  bool reuse_context = true;
  std::vector<std::string> allowed_domains;  // Empty admits every host.
  // Schemes are written without a colon. Even a single one must be in a list, as a plain text is
  // refused.
  std::vector<std::string> blocked_schemes = {"file", "ftp", "ws", "wss"};
  // 2 MiB; with the 20 screenshots below, a session's share comes to at most 40 MiB.
  std::size_t screenshot_max_bytes = 2097152;
  std::size_t screenshot_max_count_per_session = 20;
  std::size_t trace_max_bytes_per_session = 52428800;
  // 200 MiB, which is the 50 MiB of one session times the four sessions of
  // `max_parallel_sessions`. Raising either of those defaults calls for a new look at this one.
  std::size_t trace_max_bytes_total = 209715200;
  bool trace_enabled = false;
  std::string description = "[CORE SYSTEM] Browser automation powered by a Playwright worker.";

  static constexpr std::string_view NAME = "ToolBrowserConfig";
  static constexpr auto fields() {
    using Self = ToolBrowserConfig;
    return std::tuple{
        field("tool_name", &Self::tool_name),
        field("need_confirm_commands", &Self::need_confirm_commands),
        field("banned_commands", &Self::banned_commands),
        field("safe_read_only_commands", &Self::safe_read_only_commands),
        field("worker_command", &Self::worker_command),
        field("worker_args", &Self::worker_args),
        field("headless", &Self::headless),
        field("default_timeout_ms", &Self::default_timeout_ms),
        field("max_timeout_ms", &Self::max_timeout_ms),
        field("max_parallel_sessions", &Self::max_parallel_sessions),
        field("reuse_context", &Self::reuse_context),
        field("allowed_domains", &Self::allowed_domains),
        field("blocked_schemes", &Self::blocked_schemes),
        field("screenshot_max_bytes", &Self::screenshot_max_bytes),
        field("screenshot_max_count_per_session", &Self::screenshot_max_count_per_session),
        field("trace_max_bytes_per_session", &Self::trace_max_bytes_per_session),
        field("trace_max_bytes_total", &Self::trace_max_bytes_total),
        field("trace_enabled", &Self::trace_enabled),
        field("description", &Self::description)};
  }
};

}  // namespace zelvane::config
