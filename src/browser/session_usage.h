#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace zelvane::browser {

struct CaptureLimits {
  std::uint64_t screenshot_max_bytes = 0;
  std::uint64_t screenshot_max_count_per_session = 0;
  std::uint64_t trace_max_bytes_per_session = 0;
  std::uint64_t trace_max_bytes_total = 0;
};

// "https://host:port" (no port when it is the scheme's default); "*" for an address that names no
// host.
std::string origin_of(std::string_view url);

// One chat session's use of the browser: the worker partition that is its own, and the
// screenshots and traces that each of its browser sessions has taken. What is refused is not
// counted. The total limit of traces holds for those of all chat sessions together. Thread-safe.
class SessionUsage {
 public:
  // `owner` names the chat session in messages, if there is one.
  explicit SessionUsage(std::string owner = {});
  SessionUsage(const SessionUsage&) = delete;
  SessionUsage& operator=(const SessionUsage&) = delete;
  ~SessionUsage();

  // Unique to this object, so that no other chat session reaches its pages.
  const std::string& partition() const { return partition_; }
  // What the worker and the methods below call the browser session that the model calls `id`.
  std::string session_key(std::string_view id) const;

  // The address of the page that a browser session showed after its last action, if it had one.
  void record_page(const std::string& session, std::string url, Instant now);
  std::optional<std::string> page_url(const std::string& session);
  // The address of the page that an action of a browser session works on: `url` when the action
  // names one, else the page that the session showed last.
  std::optional<std::string> page_for(const std::string& session,
                                      std::optional<std::string_view> url);

  // Forgets the sessions that the worker must have closed by now.
  void purge(Instant now);
  void forget(const std::string& session);

  // Before a screenshot is taken, and after; the second counts it.
  Result<void> admit_screenshot(const std::string& session, const CaptureLimits& limits,
                                Instant now);
  Result<void> check_screenshot_limits(const std::string& session, std::uint64_t size,
                                       const CaptureLimits& limits, Instant now);
  Result<void> record_trace_size(const std::string& session, std::uint64_t size,
                                 const CaptureLimits& limits, Instant now);

 private:
  struct Entry {
    std::uint64_t screenshot_count = 0;
    std::uint64_t trace_bytes = 0;
    std::optional<std::string> page_url;
    Instant last_touched;
  };

  Entry& touch(const std::string& session, Instant now);
  // Takes the entry's traces out of the total of all chat sessions. Called with mutex_ held.
  static void release(const Entry& entry);
  // A browser session as messages name it: by the chat session and the model's id.
  std::string shown(std::string_view session) const;

  const std::string owner_;
  const std::string partition_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // Guarded by mutex_.
};

}  // namespace zelvane::browser
