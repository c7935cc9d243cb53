/*
 * Keeps count of the screenshots, traces and last page of each browser session, and enforces the
 * limits on them. Entries are guarded by the object's mutex, while the trace total is one atomic
 * shared by all objects in the process. Whatever an entry adds to that total must be taken out
 * again when the entry goes, by `purge`, `forget` or the destructor.
 */
#include "browser/session_usage.h"

#include <atomic>

#include "base/random.h"
#include "base/saturating.h"
#include "base/text.h"
#include "net/url.h"

namespace zelvane::browser {
namespace {

constexpr Duration KEPT_FOR = std::chrono::minutes(40);

// The bytes of the traces that the entries of every chat session's usage hold.
std::atomic<std::uint64_t>& all_trace_bytes() {
  static std::atomic<std::uint64_t> total = 0;
  return total;
}

}  // namespace

std::string origin_of(std::string_view url) {
  const auto parsed = net::Url::parse(url);
  if (!parsed || !parsed->host) return "*";
  std::string origin = fmt::format("{}://{}", parsed->scheme, to_ascii_lower(*parsed->host));
  if (parsed->port) fmt::format_to(std::back_inserter(origin), ":{}", *parsed->port);
  return origin;
}

SessionUsage::SessionUsage(std::string owner)
    : owner_(std::move(owner)), partition_("chat-" + random_uuid()) {}

SessionUsage::~SessionUsage() {
  for (const auto& [session, entry] : entries_) release(entry);
}

std::string SessionUsage::session_key(std::string_view id) const {
  return fmt::format("{}::{}", partition_, id);
}

void SessionUsage::record_page(const std::string& session, std::string url, Instant now) {
  const std::lock_guard lock(mutex_);
  touch(session, now).page_url = std::move(url);
}

// Empty both for an unknown session and for one without a recorded page. Looking does not extend
// the entry's life.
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
  std::erase_if(entries_, [&](const auto& each) {
    // An entry idle for exactly 40 minutes stays. Once removed, a session that returns starts
    // again with no screenshots counted.
    const bool expired = now - each.second.last_touched > KEPT_FOR;
    if (expired) release(each.second);
    return expired;
  });
}

void SessionUsage::forget(const std::string& session) {
  const std::lock_guard lock(mutex_);
  if (const auto found = entries_.find(session); found != entries_.end()) {
    release(found->second);
    entries_.erase(found);
  }
}

Result<void> SessionUsage::admit_screenshot(const std::string& session, const CaptureLimits& limits,
                                            Instant now) {
  const std::lock_guard lock(mutex_);
  // With a limit of 3, counts 0 to 2 are admitted and 3 is refused. A refused attempt still renews
  // the entry, as `touch` runs before the comparison.
  if (touch(session, now).screenshot_count < limits.screenshot_max_count_per_session) return {};
  return fail("Screenshot count exceeds limit for session '{}': {}", shown(session),
              limits.screenshot_max_count_per_session);
}

Result<void> SessionUsage::check_screenshot_limits(const std::string& session, std::uint64_t size,
                                                   const CaptureLimits& limits, Instant now) {
  // Checked before the entry is touched, so an oversized screenshot is neither counted nor renews
  // it. A size equal to the limit passes.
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
  // Saturating, because a sum that wrapped round would look small and pass the limit.
  const std::uint64_t own = saturating_add(entry.trace_bytes, size);
  if (own > limits.trace_max_bytes_per_session) {
    return fail("Trace size exceeds per-session limit for '{}': {} > {}", shown(session), own,
                limits.trace_max_bytes_per_session);
  }
  // Taken from the total at once, so that two chat sessions cannot both take the last of it.
  auto& all = all_trace_bytes();
  std::uint64_t held = all.load();
  std::uint64_t total = 0;
  do {
    total = saturating_add(held, size);
    if (total > limits.trace_max_bytes_total) {
      return fail("Trace size exceeds total limit: {} > {}", total, limits.trace_max_bytes_total);
    }
  } while (!all.compare_exchange_weak(held, total));
  // Written last, so that a refusal by either limit leaves both counts as they were.
  entry.trace_bytes = own;
  return {};
}

// Replaces the random partition by the owner's name: with owner "work", the key of "main" is shown
// as "work::main".
std::string SessionUsage::shown(std::string_view session) const {
  const std::string prefix = partition_ + "::";
  if (session.starts_with(prefix)) session.remove_prefix(prefix.size());
  return owner_.empty() ? std::string(session) : fmt::format("{}::{}", owner_, session);
}

void SessionUsage::release(const Entry& entry) { all_trace_bytes() -= entry.trace_bytes; }

// Creates the entry on first use and restarts its idle time. Call with `mutex_` held, and use the
// reference only while it is.
SessionUsage::Entry& SessionUsage::touch(const std::string& session, Instant now) {
  Entry& entry = entries_[session];
  entry.last_touched = now;
  return entry;
}

}  // namespace zelvane::browser
