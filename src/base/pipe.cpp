/*
 * Moves bytes over non-blocking pipe ends and cuts what arrives into lines or counted blocks.
 * Reads and full writes try the system call first and wait through the Context only when the pipe
 * is empty or full. The reader keeps its bytes in one buffer with a consumed offset, which parsing
 * moves on and the next fill resets.
 */
#include "base/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace zelvane::inline base {
namespace {

Result<void> wait_until_ready(int descriptor, short events, const Context& context) {
  pollfd watched{descriptor, events, 0};
  return context.poll({&watched, 1});
}

}  // namespace

void Pipe::hang_up() const {
  if (!descriptor_) return;
  const Descriptor nothing(open("/dev/null", O_WRONLY | O_CLOEXEC | O_NONBLOCK));
  // The swap is one step, so the number is at no moment free. O_CLOEXEC is named again because a
  // duplicate does not inherit it.
  if (nothing) dup3(nothing.get(), descriptor_.get(), O_CLOEXEC);
}

Result<std::size_t> Pipe::read(std::string& buffer, const Context& context) {
  // Checked first, as a child that never stops printing would otherwise never be waited for.
  TRY(context.check());
  std::array<char, 65536> block;
  while (is_open()) {
    const ssize_t got = ::read(descriptor(), block.data(), block.size());
    if (got >= 0) {
      buffer.append(block.data(), got);
      return got;
    }
    if (errno != EAGAIN && errno != EINTR) return fail_with_errno();
    TRY(wait_until_ready(descriptor(), POLLIN, context));
  }
  return 0;
}

// Node ignores SIGPIPE, so a closed pipe shows as EPIPE.
Result<std::size_t> Pipe::write_some(std::string_view bytes) {
  const ssize_t written = ::write(descriptor(), bytes.data(), bytes.size());
  if (written >= 0) return written;
  // Here 0 means "not now" rather than an end; `write` then polls and tries again.
  if (errno == EAGAIN || errno == EINTR) return 0;
  return fail_with_errno();
}

Result<void> Pipe::write(std::string_view bytes, const Context& context) {
  for (;;) {
    TRY(const std::size_t written, write_some(bytes));
    bytes.remove_prefix(written);
    if (bytes.empty()) return {};
    TRY(wait_until_ready(descriptor(), POLLOUT, context));
  }
}

Result<bool> PipeReader::fill(const Context& context) {
  // Leaves unread() as it was, so `searched` in read_line stays valid: 10 bytes with 4 consumed
  // become 6 with offset 0.
  buffer_.erase(0, std::exchange(consumed_, 0));
  TRY(const std::size_t got, pipe_.read(buffer_, context));
  return got > 0;
}

Result<std::optional<std::string>> PipeReader::read_line(char terminator, const Context& context) {
  for (std::size_t searched = 0;;) {
    const std::size_t end = unread().find(terminator, searched);
    const bool complete = end != std::string_view::npos;
    std::string_view line = unread().substr(0, end);

    if (skipping_line_ || line.size() > max_line_) {
      consumed_ += line.size() + complete;
      // Fails once per long line, when it is first noticed. Later pieces are dropped silently up
      // to the terminator, which clears the flag.
      if (!std::exchange(skipping_line_, !complete)) {
        return fail(ErrorKind::TooLarge, "line is longer than {} bytes", max_line_);
      }
      if (complete) continue;
    } else if (complete) {
      consumed_ += end + 1;
      if (terminator == '\n' && line.ends_with('\r')) line.remove_suffix(1);
      return std::string(line);
    }

    searched = unread().size();
    TRY(const bool more, fill(context));
    if (more) continue;
    // fill has reset the offset, so the buffer is exactly the unread rest: a last line without a
    // terminator.
    if (buffer_.empty()) return std::nullopt;
    return std::exchange(buffer_, {});
  }
}

Result<std::string> PipeReader::read_exactly(std::size_t size, const Context& context) {
  while (unread().size() < size) {
    TRY(const bool more, fill(context));
    if (!more) return fail("unexpected end of file");
  }
  std::string block(unread().substr(0, size));
  consumed_ += size;
  return block;
}

void PipeReader::for_each_line(const std::function<void(std::string)>& take,
                               const Context& context) {
  for (;;) {
    auto line = read_line(context);
    if (!line && line.error().is(ErrorKind::TooLarge)) continue;
    if (!line || !*line) return;
    take(std::move(**line));
  }
}

}  // namespace zelvane::inline base
