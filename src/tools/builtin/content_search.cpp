#include "tools/builtin/content_search.h"

#include <algorithm>

#include "base/log.h"
#include "base/saturating.h"
#include "base/text.h"
#include "base/utf8.h"
#include "tools/builtin/directory_walk.h"
#include "tools/builtin/glob.h"
#include "tools/builtin/line_pattern.h"
#include "tools/builtin/search.h"

namespace zelvane::tools {
namespace {

constexpr std::int64_t MAX_SEARCHED_FILE_SIZE = 1 << 20;

// `lines` are a file's lines from `first_number` on, and hold all the context there is.
template <class Lines>
GrepMatch make_match(const GrepQuery& query, std::string_view path, const Lines& lines,
                     std::uint64_t first_number, std::uint64_t number) {
  GrepMatch match{
      .path = relative_text(path, query.directory.native()),
      .line_number = number,
      .start_row_num = std::max(first_number, saturating_sub(number, query.context_before)),
      .end_row_num =
          std::min(first_number + lines.size() - 1, saturating_add(number, query.context_after))};
  if (query.context_before == 0 && query.context_after == 0) {
    match.line = lines[number - first_number];
    return match;
  }
  for (std::uint64_t row = match.start_row_num; row <= match.end_row_num; ++row) {
    fmt::format_to(std::back_inserter(match.line), "{}{}{}{}",
                   row == match.start_row_num ? "" : "\n", row, row == number ? ':' : '-',
                   lines[row - first_number]);
  }
  return match;
}

std::vector<std::string> ripgrep_arguments(const GrepQuery& query) {
  std::vector<std::string> arguments{"--line-number", "--no-heading", "--with-filename", "--null"};
  const auto add = [&](std::initializer_list<std::string> more) {
    arguments.insert(arguments.end(), more);
  };
  if (query.literal_text) add({"--fixed-strings"});
  if (query.include) add({"--glob", *query.include});
  if (query.context_after != 0) add({"-A", fmt::to_string(query.context_after)});
  if (query.context_before != 0) add({"-B", fmt::to_string(query.context_before)});
  add({"--", query.pattern});
  return arguments;
}

// Reads lines of the form "path NUL number : text", with "-" for ":" on a line of context.
class RipgrepOutput {
 public:
  explicit RipgrepOutput(const GrepQuery& query) : query_(query) {}

  // Returns whether more is wanted.
  bool read_line(std::string_view line) {
    const std::size_t path_end = line.find('\0');
    // A line feed in a name leaves the start of a path on a line of its own.
    if (line.starts_with(query_.directory.native())) path_start_.clear();
    if (path_end == std::string_view::npos) {
      path_start_.append(line).append("\n");
      return true;
    }
    const std::string path = std::exchange(path_start_, {}).append(line.substr(0, path_end));
    line.remove_prefix(path_end + 1);
    const std::size_t mark = line.find_first_of(":-");
    const auto number = parse_number<std::uint64_t>(line.substr(0, mark));
    if (!number || mark == std::string_view::npos) return true;
    return add_row(path, *number, line[mark] == ':', line.substr(mark + 1));
  }

  std::vector<GrepMatch> finish() && {
    close_group();
    return std::move(matches_);
  }

 private:
  bool is_full() const {
    return matches_.size() + matching_numbers_.size() >=
           std::max<std::uint64_t>(query_.max_results, 1);
  }

  bool add_row(const std::string& path, std::uint64_t number, bool is_match,
               std::string_view text) {
    if (path != path_ || number != first_number_ + rows_.size()) {
      if (is_full()) return false;
      close_group();
      path_ = path;
      first_number_ = number;
    }
    rows_.push_back(repair_utf8(std::string(text)));
    if (is_match && !is_full()) matching_numbers_.push_back(number);
    // The last match still gets the context that follows it.
    return !is_full() || number < saturating_add(matching_numbers_.back(), query_.context_after);
  }

  void close_group() {
    for (const std::uint64_t number : std::exchange(matching_numbers_, {})) {
      matches_.push_back(make_match(query_, path_, rows_, first_number_, number));
    }
    rows_.clear();
  }

  const GrepQuery& query_;
  std::string path_start_;
  std::vector<GrepMatch> matches_;

  // The run of consecutive rows that is being read.
  std::string path_;
  std::uint64_t first_number_ = 0;
  std::vector<std::string> rows_;
  std::vector<std::uint64_t> matching_numbers_;
};

class NativeSearch {
 public:
  NativeSearch(const WorkspaceFiles& files, const GrepQuery& query, const LinePattern& pattern)
      : files_(files), query_(query), pattern_(pattern) {
    if (query.include) include_.emplace(*query.include);
  }

  // Returns whether more is wanted.
  Result<bool> search_file(const std::string& path, const Context& context) {
    std::optional<std::int64_t> modified;
    const auto text = read_if_wanted(path, modified);
    if (!text) return true;
    const auto lines = split_lines(*text);
    for (std::size_t index = 0; index < lines.size(); ++index) {
      TRY(const bool matches, pattern_.occurs_in(lines[index], context));
      if (!matches) continue;
      log::debug("  Match found at line {}", index + 1);
      found_.push_back({modified.value_or(0), make_match(query_, path, lines, 1, index + 1)});
      if (found_.size() >= query_.max_results) return false;
    }
    return true;
  }

  std::vector<GrepMatch> finish() && {
    std::ranges::stable_sort(found_, std::greater(), &Found::modified);
    std::vector<GrepMatch> matches;
    matches.reserve(found_.size());
    for (Found& each : found_) matches.push_back(std::move(each.match));
    return matches;
  }

 private:
  struct Found {
    std::int64_t modified;
    GrepMatch match;
  };

  bool is_included(const std::string& path) const {
    if (!include_) return true;
    const bool included = include_->matches_file(path, query_.directory.native());
    log::debug("  Glob match '{}': {}", *query_.include, included);
    return included;
  }

  // `modified` is the file's time, in nanoseconds since the Unix epoch.
  std::optional<std::string> read_if_wanted(const std::string& path,
                                            std::optional<std::int64_t>& modified) const {
    const fs::path file(path);
    const auto status = files_.status(file);
    if (status && status->st_size > MAX_SEARCHED_FILE_SIZE) {
      log::debug("Skipping large file ({} bytes): {}", status->st_size, path);
      return std::nullopt;
    }
    if (status) modified = modification_time_ns(*status);
    log::debug("Checking file: {}", path);
    if (!is_included(path)) return std::nullopt;
    log::debug("  Reading file: {}", path);
    auto text = files_.read_text(file);
    if (!text) {
      log::debug("  Failed to read file: {}", text.error());
      return std::nullopt;
    }
    log::debug("  File read successfully, {} bytes", text->size());
    return std::move(*text);
  }

  const WorkspaceFiles& files_;
  const GrepQuery& query_;
  const LinePattern& pattern_;
  std::optional<Glob> include_;
  std::vector<Found> found_;
};

}  // namespace

Result<std::optional<GrepFindings>> ripgrep_search(const WorkspaceFiles& files,
                                                   const GrepQuery& query, const Context& context) {
  RipgrepOutput output(query);
  const auto read_line = [&](const std::string& line) { return output.read_line(line); };
  TRY(const bool answered, run_ripgrep(files, ripgrep_arguments(query), query.directory, '\n',
                                       read_line, context, RefusedArguments::Fail));
  if (!answered) return std::nullopt;
  return GrepFindings{std::move(output).finish()};
}

Result<GrepFindings> native_grep(const WorkspaceFiles& files, const GrepQuery& query,
                                 const Context& context) {
  TRY(const LinePattern pattern, LinePattern::compile(query.pattern, query.literal_text));
  log::info("Starting native grep in '{}' for pattern '{}' (literal: {})",
            path_text(query.directory), query.pattern, query.literal_text);

  NativeSearch search(files, query, pattern);
  const auto visit = [&](const std::string& path, fs::file_type type) {
    return type == fs::file_type::regular ? search.search_file(path, context) : Result<bool>(true);
  };
  TRY(const SkippedFolders skipped, walk_files(files, query.directory, visit, context));
  return GrepFindings{std::move(search).finish(), skipped.note(query.directory.native())};
}

}  // namespace zelvane::tools
