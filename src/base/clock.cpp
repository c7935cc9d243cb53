#include "base/clock.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <ctime>
#include <mutex>

namespace zelvane::inline base {
namespace {

std::string format_time(std::int64_t unix_ms, const char* format,
                        std::tm* (*break_down)(const std::time_t*, std::tm*)) {
  const std::time_t seconds = unix_ms / 1000;
  std::tm fields{};
  break_down(&seconds, &fields);
  std::array<char, 128> text{};
  return {text.data(), std::strftime(text.data(), text.size(), format, &fields)};
}

}  // namespace

Clock& Clock::system() {
  static auto& clock = *new Clock;
  return clock;
}

Instant Clock::now() const { return std::chrono::steady_clock::now(); }

void Clock::sleep_until(Instant wake, const std::stop_token& stop) {
  std::mutex mutex;
  std::unique_lock lock(mutex);
  std::condition_variable_any().wait_until(lock, stop, wake, [] { return false; });
}

std::int64_t unix_time_ms() { return whole_ms(std::chrono::nanoseconds(unix_time_ns())); }

std::int64_t unix_time_ns() {
  const std::chrono::nanoseconds since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, since_epoch.count());
}

std::string format_local_time(std::int64_t unix_ms, const char* format) {
  return format_time(unix_ms, format, localtime_r);
}

std::string format_utc_time(std::int64_t unix_ms, const char* format) {
  return format_time(unix_ms, format, gmtime_r);
}

}  // namespace zelvane::inline base
