/*
 * Creates a file or replaces one piece of text in an existing one, inside the workspace. An empty
 * old_string selects creation; otherwise the file must have been read in this session and not
 * modified since. Both ways end in commit(), which writes the text, updates the session's
 * FileRecord and builds a result around the diff. That record links one call to the next: a
 * successful write counts as a read, so further edits need no new view.
 */
#include "tools/builtin/diff_text.h"
#include "tools/builtin/factories.h"
#include "tools/builtin/file_access.h"
#include "tools/builtin/text_edit.h"
#include "tools/builtin_tool.h"
#include "tools/file_state.h"

namespace zelvane::tools {
namespace {

// The property names have to match those in fields(). Only the path is required: a call that
// leaves out both strings is answered as one that asked for nothing.
constexpr std::string_view PARAMETERS = R"json({
  "type": "object",
  "properties": {
    "file_path": {
      "type": "string",
      "description": "The path to the file to modify (will be converted to absolute path). Must be within current working directory."
    },
    "old_string": {
      "type": "string",
      "description": "The text to replace (must be unique within the file). Leave empty when creating a new file."
    },
    "new_string": {
      "type": "string",
      "description": "The edited text to replace the old_string with. Leave empty to delete content."
    }
  },
  "required": ["file_path"]
})json";

struct CoreEditRequest {
  std::string file_path;
  std::string old_string;  // Empty to create the file.
  std::string new_string;

  static constexpr auto fields() {
    using Self = CoreEditRequest;
    return std::tuple{field("file_path", &Self::file_path).required(),
                      field("old_string", &Self::old_string),
                      field("new_string", &Self::new_string)};
  }
};

// Expects directories to have been turned away already, so the first test is left with devices,
// pipes and the like. A file of exactly the maximum size still passes. It runs before the file is
// read, so an oversized one is not loaded.
Result<void> check_editable(const struct stat& status, std::string_view shown_path) {
  if (!S_ISREG(status.st_mode)) {
    return fail("'{}' is not a regular file. Cannot edit special files.", shown_path);
  }
  if (status.st_size > MAX_CHANGED_FILE_SIZE) {
    return fail("File too large ({} bytes). Maximum editable file size is {} bytes.",
                status.st_size, MAX_CHANGED_FILE_SIZE);
  }
  return {};
}

Result<void> check_model_has_seen(const FileRecord& seen, const fs::path& path,
                                  std::string_view shown_path) {
  const auto read_at = seen.read_time(path);
  if (!read_at) {
    return fail(
        "File '{}' has not been read. Use the 'view' tool to read the file before editing it.",
        shown_path);
  }
  // Equal times pass, which matters for a file read in the same clock tick as it was written. Only
  // a modification later than the read asks for a new view.
  TRY(const FileTime modified_at, file_modified_time(path));
  if (modified_at <= *read_at) return {};
  return changed_since_seen(shown_path);
}

// The line count adds additions and removals, so changing one line in place gives "2 lines".
// Success and summary are set on the result and repeated in its data.
ToolResult make_result(std::string_view shown_path, bool changed, std::uint64_t changed_lines) {
  const std::string summary = fmt::format("{} lines", changed_lines);
  ToolResult result{.success = changed, .response_summary = summary};
  result.data = {{"file_path", shown_path},
                 {"is_error", !changed},
                 {"replacements", changed ? 1 : 0},
                 {"response_summary", summary},
                 {"success", changed}};
  return result;
}

ToolResult report_nothing_asked(std::string_view shown_path) {
  ToolResult result = make_result(shown_path, false, 0);
  result.stdout_text = result.stderr_text = "0 lines";
  return result;
}

// `old_text` is empty for a new file, which keeps it apart from an existing file without text; the
// diff treats both as "". The view must stay valid for the whole call.
Result<ToolResult> commit(const WorkspaceFiles& files, FileRecord& seen, const fs::path& path,
                          std::string_view shown_path, std::optional<std::string_view> old_text,
                          std::string new_text) {
  DiffText diff = unified_diff(old_text.value_or(""), new_text, shown_path);
  // A failed write returns here, before the record is touched, so the session does not take
  // unwritten text as seen.
  TRY(replace_file_text(files, path, old_text, new_text));
  seen.record_written(path);
  seen.record_content(path, new_text);
  // Takes the text by move, so the diff and record_content have to come first.
  seen.store_edit_snapshot(path, std::move(new_text));
  // Must follow the write: the read time then is not older than the file's new modification time,
  // and the next edit passes check_model_has_seen.
  seen.record_read(path);

  ToolResult result = make_result(shown_path, true, diff.additions + diff.removals);
  result.output_summary = result.stdout_text = diff.text;
  result.data["additions"] = diff.additions;
  result.data["removals"] = diff.removals;
  // The diff text is moved only here, after the copies above have been made.
  result.data["diff"] = std::move(diff.text);
  return result;
}

Result<ToolResult> create_file(const WorkspaceFiles& files, FileRecord& seen, const fs::path& path,
                               const CoreEditRequest& request) {
  const fs::path parent = path.parent_path();
  TRY(files.make_directories(parent).wrapped(
      fmt::format("Failed to create directory: {}", path_text(parent))));
  return commit(files, seen, path, request.file_path, std::nullopt, request.new_string);
}

Result<ToolResult> edit_file(const WorkspaceFiles& files, FileRecord& seen, const fs::path& path,
                             const CoreEditRequest& request) {
  TRY(check_model_has_seen(seen, path, request.file_path));
  TRY(const std::string old_text, failed_as(files.read_text(path), "Failed to read file"));
  TRY(std::string new_text, replace_unique(old_text, request.old_string, request.new_string));
  // Happens when both strings are equal. Nothing is written and the record stays as it was.
  if (new_text == old_text) return fail("New content is the same as old content. No changes made.");
  // The file was changed by something else since the last edit here, and viewed again after that.
  // With snapshot "a", file "b" and result "c", "b" is stored now and "c" by commit, so the
  // outside change is not mixed into this edit.
  if (const auto snapshot = seen.edit_snapshot(path); snapshot && *snapshot != old_text) {
    seen.store_edit_snapshot(path, old_text);
  }
  return commit(files, seen, path, request.file_path, old_text, std::move(new_text));
}

class CoreEditTool final : public BuiltinTool<CoreEditRequest> {
 public:
  explicit CoreEditTool(const config::ToolEditConfig& settings)
      : BuiltinTool(settings.tool_name, settings.description, ToolKind::Edit, ToolOperation::Edited,
                    PARAMETERS) {}

 private:
  std::string key_of(const CoreEditRequest& request, Access access) const override {
    return display_key_path(request.file_path, access);
  }

  Result<ToolResult> run(const CoreEditRequest& request, const Invocation& invocation,
                         const Context& context) const override {
    TRY(const fs::path path, resolve_in_workspace(request.file_path, invocation.access));
    TRY(const WorkspaceFiles files,
        WorkspaceFiles::open_for(invocation.access, context.environment()));
    const auto status = files.examine(path);
    // Only a denied lookup is reported as such. With any other error, the file counts as absent
    // below.
    if (!status && status.error().is(ErrorKind::Denied)) {
      return fail("Permission denied: cannot open {}", request.file_path);
    }
    // Stands before the choice between creating and editing, so both give this message for a
    // directory.
    if (status && S_ISDIR(status->st_mode)) {
      return fail("Path '{}' is a directory, not a file. Cannot edit directories.",
                  request.file_path);
    }
    if (request.old_string.empty()) {
      if (request.new_string.empty()) return report_nothing_asked(request.file_path);
      // Creation never replaces a file, not even one without text.
      if (status) return fail("File already exists: {}", request.file_path);
      return told_language_servers(create_file(files, invocation.scope.files(), path, request),
                                   files, invocation.scope, context);
    }
    if (!status) return fail("File not found: {}", request.file_path);
    TRY(check_editable(*status, request.file_path));
    return told_language_servers(edit_file(files, invocation.scope.files(), path, request), files,
                                 invocation.scope, context);
  }
};

}  // namespace

ToolPtr make_edit_tool(const config::ToolEditConfig& settings) {
  return std::make_shared<CoreEditTool>(settings);
}

}  // namespace zelvane::tools
