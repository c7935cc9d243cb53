#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/files.h"

namespace zelvane::shell {

// A private temporary file that a command writes to, removed at the end. Output goes to files
// rather than pipes so that a background job can keep writing after its command has returned.
// What such jobs write once the file is dropped is bounded: while any other process has it open,
// it is emptied whenever it passes `limit` bytes, and the jobs write on. Where the system cannot
// tell who has a file open (it refuses file leases), that is while a process of the session named
// by `may_be_held_in` holds it; a file that none of them holds is closed when it is dropped.
class CaptureFile {
 public:
  // Fails with the system's error, also when something is at `path` already.
  static Result<CaptureFile> create(fs::path path, std::uint64_t limit);

  // How often the size of a capture is looked at: `yes` writes gigabytes a second.
  static constexpr Duration SIZE_CHECK_INTERVAL = std::chrono::milliseconds(10);

  CaptureFile(CaptureFile&&) = default;
  CaptureFile& operator=(CaptureFile&&) = delete;
  ~CaptureFile();

  const fs::path& path() const { return path_; }

  // The session of a command that has the file open, in which it and its jobs, whatever their
  // process groups, may go on writing to it once it has returned.
  void may_be_held_in(pid_t session) { session_ = session; }
  std::size_t size() const;

  // What has been written so far, up to `kept` bytes, repaired to UTF-8. Of more than 30000 bytes,
  // only the two ends and the number of lines between them; memory use does not depend on the
  // file's size, and nothing beyond `kept` is read.
  Result<std::string> excerpt(const Context& context,
                              std::size_t kept = std::numeric_limits<std::size_t>::max()) const;

 private:
  CaptureFile(fs::path path, Descriptor file, std::uint64_t limit)
      : path_(std::move(path)), file_(std::move(file)), limit_(limit) {}

  std::string read_at(std::size_t offset, std::size_t count) const;
  Result<std::size_t> count_line_feeds(std::size_t end, const Context& context) const;

  fs::path path_;
  Descriptor file_;
  std::uint64_t limit_;
  pid_t session_ = 0;  // None.
};

}  // namespace zelvane::shell
