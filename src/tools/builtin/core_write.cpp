/*
 * Creates, replaces or extends a text file and answers with a line diff. The run method checks the
 * length and the path, then examines the target: a missing file goes to create_file, an existing
 * one is read and goes to change_file. Both end in record_write, which stores the new content in
 * the scope's FileRecord so that a later write can tell whether somebody else changed the file in
 * between. Their result passes through told_language_servers on the way out.
 */
#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"
#include "tools/builtin/diff_text.h"
#include "tools/builtin/factories.h"
#include "tools/builtin/file_access.h"
#include "tools/builtin_tool.h"
#include "tools/file_state.h"

namespace zelvane::tools {
namespace {

constexpr std::string_view PARAMETERS = R"json({
  "type": "object",
  "properties": {
    "file_path": {"type": "string", "description": "The absolute path to the file to write"},
    "content": {
      "type": "string",
      "description": "The content to write to the file. If the JSON contains newlines in this string value, they must be escaped as \\n. For very large files, you may split into multiple core_write calls using append=true to avoid model truncation."
    },
    "append": {
      "type": "boolean",
      "description": "If true, append content to the end of the file instead of overwriting. Defaults to false. Use this for chunked writes."
    }
  },
  "required": ["file_path", "content"]
})json";

struct CoreWriteRequest {
  std::string file_path;
  std::string content;
  bool append = false;

  static constexpr auto fields() {
    using Self = CoreWriteRequest;
    return std::tuple{field("file_path", &Self::file_path).required(),
                      field("content", &Self::content).required(), field("append", &Self::append)};
  }
};

// The length counts characters, not bytes, and a content of exactly the limit still passes. The
// error tells the model how to split the text, which relies on the append mode of change_file.
Result<void> check_length(std::string_view content, const Context& context) {
  const std::uint64_t limit = content_limit(context);
  const std::uint64_t length = count_chars(content);
  if (length <= limit) return {};
  return fail(
      "core_write content too long ({} chars; limit {}). Split into multiple core_write "
      "calls: first append=false, then append=true.",
      length, limit);
}

// The old text is needed for an append as well, since the check for unseen changes and the diff
// both compare against it. Type and size are checked from the status, before anything is read.
Result<std::string> read_existing(const WorkspaceFiles& files, const fs::path& path,
                                  const struct stat& status, std::string_view shown_path) {
  if (!S_ISREG(status.st_mode)) {
    return fail("'{}' is not a regular file. Cannot write to special files.", shown_path);
  }
  if (status.st_size > MAX_CHANGED_FILE_SIZE) {
    return fail("Existing file too large ({} bytes). Maximum file size for overwrite is {} bytes.",
                status.st_size, MAX_CHANGED_FILE_SIZE);
  }
  return failed_as(files.read_text(path), "Failed to read existing file");
}

// A file that the model has seen, by a view or by a change of its own, must still hold what the
// model saw: a change made since would be lost if the file were replaced. Its content decides, not
// its time, which a copy or a restore may set to anything. A file that the model has never seen is
// written as it is asked.
Result<void> check_no_unseen_change(const FileRecord& seen, const fs::path& path,
                                    std::string_view old_text, std::string_view shown_path) {
  // A file without a record gives an empty optional, and value_or(true) lets its write go on. Only
  // a record that disagrees with old_text leads to the error.
  if (seen.holds_content_seen(path, old_text).value_or(true)) return {};
  return changed_since_seen(shown_path);
}

ToolResult make_result(const std::string& message, const std::string& summary, DiffText diff) {
  ToolResult result{.response_summary = summary, .stdout_text = message};
  result.data = {{"content", message},
                 {"metadata", {{"additions", diff.additions}, {"removals", diff.removals}}},
                 {"response_summary", summary}};
  // The diff can be as long as both texts together, so it is moved in. The counts were copied out
  // of it above.
  result.data["metadata"]["diff"] = std::move(diff.text);
  return result;
}

ToolResult report_unchanged() {
  ToolResult result =
      make_result("File content unchanged, no write performed", "0 lines (unchanged)", {});
  // An empty diff supplies the zero counts. The key itself is removed, so the metadata holds the
  // counts alone.
  result.data["metadata"].erase("diff");
  return result;
}

// `written` is what the file holds now.
ToolResult record_write(FileRecord& seen, const fs::path& path, const CoreWriteRequest& request,
                        std::string_view action, std::string_view written, DiffText diff) {
  // Runs only after the write has succeeded. Without the new content on record, the next write to
  // this path would be compared with the older text and refused as changed.
  seen.record_written(path);
  seen.record_content(path, written);
  // The lines are those of the request, not of the file: appending 2 lines to a file of 100
  // reports "2 lines", while the diff covers the whole file.
  return make_result(fmt::format("Successfully {} file: {}", action, request.file_path),
                     fmt::format("{} lines", count_lines(request.content)), std::move(diff));
}

Result<ToolResult> create_file(const WorkspaceFiles& files, FileRecord& seen, const fs::path& path,
                               const CoreWriteRequest& request) {
  // Folders are made only if the parent cannot be found, so the usual case goes straight to the
  // write.
  if (!files.status(path.parent_path())) {
    TRY(files.make_directories(path.parent_path()).wrapped("Failed to create parent directories"));
  }
  // Here std::nullopt stands for the absence of an old text, where change_file passes the text
  // that it read.
  TRY(replace_file_text(files, path, std::nullopt, request.content));
  return record_write(seen, path, request, "created", request.content,
                      line_diff_text({}, request.content));
}

Result<ToolResult> change_file(const WorkspaceFiles& files, FileRecord& seen, const fs::path& path,
                               const std::string& old_text, const CoreWriteRequest& request) {
  // Comes before the check for unseen changes, because a file that already holds the wanted text
  // loses nothing. An append is left out: adding a text equal to the file doubles it.
  if (!request.append && old_text == request.content) return report_unchanged();
  TRY(check_no_unseen_change(seen, path, old_text, request.file_path));
  if (request.append) {
    // Only the new part goes to the file. The full text is put together afterwards for the record
    // and the diff.
    TRY(append_file_text(files, path, request.content));
    const std::string written = old_text + request.content;
    return record_write(seen, path, request, "appended to", written,
                        line_diff_text(old_text, written));
  }
  TRY(replace_file_text(files, path, old_text, request.content));
  return record_write(seen, path, request, "updated", request.content,
                      line_diff_text(old_text, request.content));
}

class CoreWriteTool final : public BuiltinTool<CoreWriteRequest> {
 public:
  explicit CoreWriteTool(const config::ToolWriteConfig& settings)
      : BuiltinTool(settings.tool_name, settings.description, ToolKind::Edit, ToolOperation::Edited,
                    PARAMETERS) {}

 private:
  std::string key_of(const CoreWriteRequest& request, Access access) const override {
    return display_key_path(request.file_path, access);
  }

  Result<ToolResult> run(const CoreWriteRequest& request, const Invocation& invocation,
                         const Context& context) const override {
    // Checked first, so that a content that is too long fails before any folder or file is
    // touched.
    TRY(check_length(request.content, context));
    TRY(const fs::path path, resolve_in_workspace(request.file_path, invocation.access));
    TRY(const WorkspaceFiles files,
        WorkspaceFiles::open_for(invocation.access, context.environment()));
    const auto status = files.examine(path);
    FileRecord& seen = invocation.scope.files();
    // A denied lookup says nothing about whether the file exists, so it must not reach
    // create_file. Any other failed lookup is handled as a missing file.
    if (!status && status.error().is(ErrorKind::Denied)) {
      return fail("Permission denied: cannot open {}", request.file_path);
    }
    if (!status)
      return told_language_servers(create_file(files, seen, path, request), files, invocation.scope,
                                   context);
    // The same old_text serves for the comparison, the write and the diff, so all three speak of
    // one state of the file.
    TRY(const std::string old_text, read_existing(files, path, *status, request.file_path));
    return told_language_servers(change_file(files, seen, path, old_text, request), files,
                                 invocation.scope, context);
  }
};

}  // namespace

ToolPtr make_write_tool(const config::ToolWriteConfig& settings) {
  return std::make_shared<CoreWriteTool>(settings);
}

}  // namespace zelvane::tools
