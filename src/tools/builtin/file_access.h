#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/files.h"
#include "base/result.h"
#include "tools/session_scope.h"
#include "tools/workspace.h"

// How the tools change a user's file: in place, so that its links, owner and mode stay, and with
// the old text put back when a write fails part-way.
namespace zelvane::tools {

// `done` failed with `message` over its cause, which is told beside it where the system refused
// access: that is for the user to put right, and "failed" alone would not say so.
template <class T>
Result<T> failed_as(Result<T> done, std::string_view message) {
  if (done || !done.error().is(ErrorKind::Denied)) return std::move(done).wrapped(message);
  return std::move(done).prefixed(message);
}

// The largest existing file that a tool will change.
inline constexpr std::int64_t MAX_CHANGED_FILE_SIZE = 256000;

// `old_text` is what the file holds now; without one the file is created.
Result<void> replace_file_text(const WorkspaceFiles& files, const fs::path& path,
                               std::optional<std::string_view> old_text, std::string_view new_text);

Result<void> append_file_text(const WorkspaceFiles& files, const fs::path& path,
                              std::string_view text);

// `outcome` of a tool that writes files, once the session's language servers have heard of what it
// wrote: a server may check a file only when told that it was saved.
template <class T>
Result<T> told_language_servers(Result<T> outcome, const WorkspaceFiles& files, SessionScope& scope,
                                const Context& context) {
  scope.language_servers().tell_written(files, scope.files(), context);
  return outcome;
}

}  // namespace zelvane::tools
