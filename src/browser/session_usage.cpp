#include "browser/session_usage.h"

#include "base/random.h"
#include "base/saturating.h"
#include "base/text.h"
#include "net/url.h"

namespace zelvane::browser {
namespace {

constexpr Duration KEPT_FOR = std::chrono::minutes(40);

}  // namespace

std::string origin_of(std::string_view url) {
  const auto parsed = net::Url::parse(url);
  if (!parsed || !parsed->host) return "*";
  std::string origin = fmt::format("{}://{}", parsed->scheme, to_ascii_lower(*parsed->host));
  if (parsed->port) fmt::format_to(std::back_inserter(origin), ":{}", *parsed->port);
  return origin;
}

SessionUsage::SessionUsage() : partition_("chat-" + random_uuid()) {}

std::string SessionUsage::session_key(std::string_view id) const {
  return fmt::format("{}::{}", partition_, id);
}

void SessionUsage::record_page(const std::string& session, std::string url, Instant now) {
  const std::lock_guard lock(mutex_);
  touch(session, now).page_url = std::move(url);
}

std::optional<std::string> SessionUsage::page_url(const std::string& session) {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(session);
  return found == entries_.end() ? std::nullopt : found->second.page_url;
}

std::optional<std::string> SessionUsage::page_for(const std::string& session,
                                                  std::optional<std::string_view> url) {
  if (url) return std::string(*url);
  return page_url(session);
}

void SessionUsage::purge(Instant now) {
  const std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](auto& each) { return now - each.second.last_touched > KEPT_FOR; });
}

void SessionUsage::forget(const std::string& session) {
  const std::lock_guard lock(mutex_);
  entries_.erase(session);
}

Result<void> SessionUsage::admit_screenshot(const std::string& session, const CaptureLimits& limits,
                                            Instant now) {
  const std::lock_guard lock(mutex_);
  if (touch(session, now).screenshot_count < limits.screenshot_max_count_per_session) return {};
  return fail("Screenshot count exceeds limit for session '{}': {}", session,
              limits.screenshot_max_count_per_session);
}

Result<void> SessionUsage::check_screenshot_limits(const std::string& session, std::uint64_t size,
                                                   const CaptureLimits& limits, Instant now) {
  if (size > limits.screenshot_max_bytes) {
    return fail("Screenshot exceeds max size: {} > {} bytes", size, limits.screenshot_max_bytes);
  }
  const std::lock_guard lock(mutex_);
  ++touch(session, now).screenshot_count;
  return {};
}

Result<void> SessionUsage::record_trace_size(const std::string& session, std::uint64_t size,
                                             const CaptureLimits& limits, Instant now) {
  const std::lock_guard lock(mutex_);
  Entry& entry = touch(session, now);
  const std::uint64_t own = saturating_add(entry.trace_bytes, size);
  if (own > limits.trace_max_bytes_per_session) {
    return fail("Trace size exceeds per-session limit for '{}': {} > {}", session, own,
                limits.trace_max_bytes_per_session);
  }
  std::uint64_t total = size;
  for (const auto& each : entries_) total = saturating_add(total, each.second.trace_bytes);
  if (total > limits.trace_max_bytes_total) {
    return fail("Trace size exceeds total limit: {} > {}", total, limits.trace_max_bytes_total);
  }
  entry.trace_bytes = own;
  return {};
}

SessionUsage::Entry& SessionUsage::touch(const std::string& session, Instant now) {
  Entry& entry = entries_[session];
  entry.last_touched = now;
  return entry;
}

}  // namespace zelvane::browser
