#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/files.h"

namespace zelvane::inline base {

// Our end of a pipe to a child process. Not thread-safe.
class Pipe {
 public:
  Pipe() = default;
  // `descriptor` must be non-blocking.
  explicit Pipe(Descriptor descriptor) : descriptor_(std::move(descriptor)) {}

  int descriptor() const { return descriptor_.get(); }
  bool is_open() const { return static_cast<bool>(descriptor_); }
  void close() { descriptor_ = Descriptor(); }
  // Ends the pipe for the child as `close` does, while the descriptor's number stays this pipe's:
  // /dev/null takes its place, so a write of another thread meanwhile is lost rather than sent to
  // a file that took the number. Thread-safe.
  void hang_up() const;

  // Waits for bytes and appends them to `buffer`. Returns their number: 0 at the end.
  Result<std::size_t> read(std::string& buffer, const Context& context);
  // Writes what fits without waiting, and returns how much that was.
  Result<std::size_t> write_some(std::string_view bytes);
  Result<void> write(std::string_view bytes, const Context& context);

 private:
  Descriptor descriptor_;
};

// Cuts what comes out of a pipe into lines or counted blocks. A wait that gives up loses nothing,
// so the next call carries on. Not thread-safe.
class PipeReader {
 public:
  static constexpr std::size_t DEFAULT_MAX_LINE = 64 << 20;

  explicit PipeReader(Pipe pipe, std::size_t max_line = DEFAULT_MAX_LINE)
      : pipe_(std::move(pipe)), max_line_(max_line) {}

  // The raw bytes of the next line without its "\n" or "\r\n"; nothing at the end. A line over
  // the limit fails with ErrorKind::TooLarge and is skipped. With another `terminator`, that alone
  // ends a line.
  Result<std::optional<std::string>> read_line(char terminator, const Context& context);
  Result<std::optional<std::string>> read_line(const Context& context) {
    return read_line('\n', context);
  }
  // Fails when the pipe ends first.
  Result<std::string> read_exactly(std::size_t size, const Context& context);
  // Hands over every line that is not too long, until the pipe or the Context ends.
  void for_each_line(const std::function<void(std::string)>& take, const Context& context);

 private:
  std::string_view unread() const { return std::string_view(buffer_).substr(consumed_); }
  Result<bool> fill(const Context& context);

  Pipe pipe_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t consumed_ = 0;
  bool skipping_line_ = false;
};

}  // namespace zelvane::inline base
