/*
 * Shows a window of numbered lines from a text file, or a short notice for an image. The run
 * method resolves the path inside the workspace, and view_file then decides in a fixed order: a
 * failed lookup gives an error, an image extension gives the notice, and a regular file within the
 * size limit is read whole. The window is cut out of that text by view_of_lines. A successful read
 * also leaves the text in the scope's FileRecord, which core_write consults before it changes a
 * file.
 */
#include <fcntl.h>

#include <algorithm>

#include "base/saturating.h"
#include "base/shorten.h"
#include "base/text.h"
#include "base/utf8.h"
#include "tools/builtin/directory_walk.h"
#include "tools/builtin/factories.h"
#include "tools/builtin/file_access.h"
#include "tools/builtin_tool.h"
#include "tools/file_state.h"

namespace zelvane::tools {
namespace {

// PARAMETERS states this number in words, so the two have to change together.
constexpr std::uint64_t DEFAULT_LINE_LIMIT = 2000;
constexpr std::size_t MAX_LINE_BYTES = 2000;
constexpr std::size_t PREVIEW_WIDTH = 80;
constexpr std::size_t MAX_SUGGESTIONS = 5;

constexpr std::string_view PARAMETERS = R"json({
  "type": "object",
  "properties": {
    "file_path": {
      "type": "string",
      "description": "The path to the file to view (will be converted to absolute path). Must be within current working directory."
    },
    "offset": {
      "type": "integer",
      "description": "Optional line number to start reading from (0-based). Defaults to 0."
    },
    "limit": {
      "type": "integer",
      "description": "Optional number of lines to read. Defaults to 2000."
    }
  },
  "required": ["file_path"]
})json";

struct CoreViewRequest {
  std::string file_path;
  // An empty value makes view_file use 0 for the offset and DEFAULT_LINE_LIMIT for the limit.
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;

  static constexpr auto fields() {
    using Self = CoreViewRequest;
    return std::tuple{field("file_path", &Self::file_path).required(),
                      field("offset", &Self::offset).read_with(read_optional_count),
                      field("limit", &Self::limit).read_with(read_optional_count)};
  }
};

struct View {
  std::string content;
  std::string preview;
  // Stays as it is when no line is shown, as with a limit of 0 or an offset past the end.
  std::string summary = "0 lines";
  // The whole text of the file, not only the window. It stays empty for an image, whose bytes are
  // not read.
  std::string original;
};

// Whether two different names share more than half of the shorter one at their two ends.
bool are_similar(std::string_view left, std::string_view right) {
  const std::size_t shorter = std::min(left.size(), right.size());
  if (left == right || shorter < 3) return false;
  const auto head_end = std::ranges::mismatch(left, right).in1;
  // The search runs backwards from both ends, and base() turns its result into the forward
  // position where the shared tail begins.
  const auto tail_begin =
      std::mismatch(left.rbegin(), left.rend(), right.rbegin(), right.rend()).first.base();
  const std::size_t leading = count_chars(first_bytes(left, head_end - left.begin()));
  // The shared bytes may begin inside a multi-byte character, so the start moves to a character
  // boundary before the count.
  const std::size_t trailing =
      count_chars(left.substr(ceil_char_boundary(left, tail_begin - left.begin())));
  // For main.cpp and main.hpp the shared ends are "main." and "pp": 2 * (5 + 2) = 14 is more than
  // 8, so the names are similar.
  return 2 * (leading + trailing) > shorter;
}

std::string suggestions_for(const WorkspaceFiles& files, const fs::path& missing, Access access) {
  const std::string wanted = to_lower(path_text(missing.filename()));
  std::string text;
  std::size_t count = 0;
  const auto entries = read_directory(files, missing.parent_path());
  // A parent folder that cannot be listed gives no suggestions, and the error message of view_file
  // then stands without them.
  if (!entries) return text;
  for (const DirectoryEntry& entry : *entries) {
    if (!are_similar(to_lower(repair_utf8(entry.name)), wanted)) continue;
    std::error_code problem;
    const fs::path real = fs::canonical(missing.parent_path() / entry.name, problem);
    // A link out of the workspace could not be viewed, and would give its target away.
    if (problem || !resolve_in_workspace(real.native(), access)) continue;
    text += fmt::format("\n  {}. {}", ++count, path_text(real));
    if (count == MAX_SUGGESTIONS) break;
  }
  return text.empty() ? text : "\n\nDid you mean one of these?" + text;
}

std::optional<View> view_of_image(const fs::path& path) {
  // Drops the dot. A name without an extension gives an empty string, on which erase does nothing.
  // The message keeps the case of the extension, and only the comparison uses lower case.
  const std::string extension = path_text(path.extension()).erase(0, 1);
  if (!is_one_of(to_lower(extension),
                 {"png", "jpg", "gif", "bmp", "svg", "ico", "tif", "jpeg", "webp", "tiff"})) {
    return std::nullopt;
  }
  return View{.content = fmt::format("This is an image file: {}\n\nImage files cannot be displayed "
                                     "as text. The file has extension: {}",
                                     path_text(path), extension),
              .preview = fmt::format("[Image file: {}]", path_text(path.filename())),
              .summary = "Image file"};
}

Result<View> view_of_lines(std::string_view text, std::uint64_t offset, std::uint64_t limit) {
  const auto lines = split_lines(text);
  // An offset past the end is answered, not refused. Returning here also ensures that offset is at
  // most end below.
  if (offset > lines.size()) return View{.preview = "(empty or offset beyond file)"};

  View view;
  // The sum saturates, so a huge limit cannot wrap round to a small end. With offset 10 and limit
  // 5, a file of 12 lines gives min(15, 12) = 12 and shows the lines numbered 11 and 12.
  const std::uint64_t end = std::min<std::uint64_t>(saturating_add(offset, limit), lines.size());
  for (std::uint64_t index = offset; index < end; ++index) {
    // Checks just the lines in the window, before they are cut and printed.
    if (!is_valid_utf8(lines[index])) return fail("Failed to read line");
    const std::string line = truncate_with_ellipsis(lines[index], MAX_LINE_BYTES);
    fmt::format_to(std::back_inserter(view.content), "{}  {}\n", index + 1, line);
    if (index == offset) view.preview = truncate_to_width(line, PREVIEW_WIDTH);
  }
  // The last line shown has the 1-based number end, which is also the 0-based offset of the next
  // line, so a caller can pass it back unchanged. With 20 lines, offset 10 and limit 5 it is 15.
  if (end < lines.size()) {
    view.content +=
        fmt::format("\n(File has more lines. Use 'offset' parameter to read beyond line {})", end);
  }
  if (end > offset) view.summary = fmt::format("{}:{}", offset + 1, end);
  return view;
}

class CoreViewTool final : public BuiltinTool<CoreViewRequest> {
 public:
  explicit CoreViewTool(const config::ToolViewConfig& settings)
      : BuiltinTool(settings.tool_name, settings.description, ToolKind::Read,
                    ToolOperation::Explored, PARAMETERS),
        max_file_size_(settings.max_file_size) {}

 private:
  std::string key_of(const CoreViewRequest& request, Access access) const override {
    return display_key_path(request.file_path, access);
  }

  Result<ToolResult> run(const CoreViewRequest& request, const Invocation& invocation,
                         const Context& context) const override {
    TRY(const fs::path path, resolve_in_workspace(request.file_path, invocation.access));
    TRY(const WorkspaceFiles files,
        WorkspaceFiles::open_for(invocation.access, context.environment()));
    TRY(View view, view_file(files, path, request, invocation));
    // Copies the content, which the next statement moves away, so this order has to stay.
    ToolResult result{.response_summary = view.summary, .stdout_text = view.content};
    result.data["content"] = std::move(view.content);
    result.data["metadata"] = {{"filepath", path_text(path)}, {"preview", view.preview}};
    result.data["metadata"]["content_original"] = std::move(view.original);
    result.data["response_summary"] = view.summary;
    return result;
  }

  Result<View> view_file(const WorkspaceFiles& files, const fs::path& path,
                         const CoreViewRequest& request, const Invocation& invocation) const {
    const Access access = invocation.access;
    FileRecord& seen = invocation.scope.files();
    const auto status = files.examine(path);
    // A folder on the way that may not be searched hides whether the file is there.
    if (!status && status.error().is(ErrorKind::Denied)) {
      return fail("Permission denied: cannot open {}", request.file_path);
    }
    if (!status) {
      return fail("File not found: {}{}", request.file_path, suggestions_for(files, path, access));
    }
    // Goes by the extension alone and comes before the checks of type and size, so a large image
    // still gets its notice.
    if (auto image = view_of_image(path)) return std::move(*image);
    TRY(check_viewable(*status, request.file_path));

    // Recorded first, so that a change made during the read counts as a later one.
    const FileRecord::Key recorded = seen.record_read(path);
    // O_NONBLOCK keeps the open from waiting for a writer if a FIFO has taken the place of the
    // file since it was examined.
    TRY(const Descriptor file,
        failed_as(files.open(path, O_RDONLY | O_NONBLOCK), "Failed to open file"));
    // The files of /proc claim to be empty, however much they hold.
    TRY(std::string text,
        read_up_to(file, saturating_add(max_file_size_, 1)).wrapped("Failed to read line"));
    // One byte over the limit is enough to notice a file that grew or understated its size. With a
    // limit of 100, up to 101 bytes are read, and 101 fails.
    TRY(check_size(text.size()));
    TRY(View view, view_of_lines(text, request.offset.value_or(0),
                                 request.limit.value_or(DEFAULT_LINE_LIMIT)));
    // Invalid text outside the window fails the view too. Content is recorded only after this
    // check.
    if (!is_valid_utf8(text)) return fail("Failed to read file");
    seen.record_content(recorded, text);
    view.original = std::move(text);
    return view;
  }

  Result<void> check_viewable(const struct stat& status, std::string_view shown_path) const {
    if (S_ISREG(status.st_mode)) return check_size(static_cast<std::uint64_t>(status.st_size));
    return fail(
        "'{}' is not a regular file (type: FileType {{ is_file: false, is_dir: {}, "
        "is_symlink: false, .. }}). Cannot view special files.",
        shown_path, S_ISDIR(status.st_mode));
  }

  Result<void> check_size(std::uint64_t size) const {
    if (size <= max_file_size_) return {};
    return fail("File too large ({} bytes). Maximum size is {} bytes.", size, max_file_size_);
  }

  std::uint64_t max_file_size_;
};

}  // namespace

ToolPtr make_view_tool(const config::ToolViewConfig& settings) {
  return std::make_shared<CoreViewTool>(settings);
}

}  // namespace zelvane::tools
