#include "shell/capture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/saturating.h"
#include "base/utf8.h"

namespace zelvane::shell {
namespace {

constexpr std::size_t KEPT_AT_EACH_END = 15'000;
// Repair never shortens a text, so this much of either end is enough to cut from, and the damage
// where a window splits a character falls outside what is kept.
constexpr std::size_t WINDOW = 2 * KEPT_AT_EACH_END;
constexpr std::size_t BLOCK = 1 << 18;

std::size_t line_feeds_in(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count(text, '\n'));
}

}  // namespace

Result<CaptureFile> CaptureFile::create(fs::path path) {
  TRY(Descriptor file, open_file(path, O_RDONLY | O_CREAT | O_EXCL, 0600));
  return CaptureFile(std::move(path), std::move(file));
}

CaptureFile::~CaptureFile() {
  if (file_) ::unlink(path_.c_str());
}

std::size_t CaptureFile::size() const {
  struct stat status {};
  return ::fstat(file_.get(), &status) == 0 ? static_cast<std::size_t>(status.st_size) : 0;
}

Result<std::string> CaptureFile::excerpt(const Context& context, std::size_t kept) const {
  const std::size_t length = std::min(size(), kept);
  std::string start = repair_utf8(read_at(0, std::min(length, WINDOW)));
  if (length <= WINDOW && start.size() <= 2 * KEPT_AT_EACH_END) return start;

  const std::size_t last_window = saturating_sub(length, WINDOW);
  const std::string end = repair_utf8(read_at(last_window, length - last_window));
  const std::size_t cut = ceil_char_boundary(end, saturating_sub(end.size(), KEPT_AT_EACH_END));
  const std::string_view head = first_bytes(start, KEPT_AT_EACH_END);
  const std::string_view tail = std::string_view(end).substr(cut);

  TRY(const std::size_t all_lines, count_line_feeds(length, context));
  const std::size_t ended_lines =
      saturating_sub(all_lines, line_feeds_in(head) + line_feeds_in(tail));
  const bool cuts_a_line = cut > 0 && end[cut - 1] != '\n';
  return fmt::format("{}\n\n... [{} lines truncated] ...\n\n{}", head,
                     ended_lines + (cuts_a_line ? 1 : 0), tail);
}

std::string CaptureFile::read_at(std::size_t offset, std::size_t count) const {
  if (::lseek(file_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return {};
  return read_up_to(file_, count).value_or("");
}

Result<std::size_t> CaptureFile::count_line_feeds(std::size_t end, const Context& context) const {
  std::size_t count = 0;
  for (std::size_t offset = 0; offset < end; offset += BLOCK) {
    TRY(context.check());
    count += line_feeds_in(read_at(offset, std::min(BLOCK, end - offset)));
  }
  return count;
}

}  // namespace zelvane::shell
