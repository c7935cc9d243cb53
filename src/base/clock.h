#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

namespace zelvane::inline base {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;

constexpr std::int64_t whole_ms(Duration time) { return time / std::chrono::milliseconds(1); }

// The time that sleeps and deadlines go by. Tests replace it, so that none sits out a delay.
// Thread-safe.
class Clock {
 public:
  static Clock& system();

  virtual ~Clock() = default;
  virtual Instant now() const;
  // Returns at `wake` or when `stop` is requested, whichever is first.
  virtual void sleep_until(Instant wake, const std::stop_token& stop);
};

// Wall-clock time since the Unix epoch; 0 for a clock set before it.
std::int64_t unix_time_ms();
std::int64_t unix_time_ns();

// `unix_ms` in a strftime format.
std::string format_local_time(std::int64_t unix_ms, const char* format);
std::string format_utc_time(std::int64_t unix_ms, const char* format);

}  // namespace zelvane::inline base
