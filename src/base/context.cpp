#include "base/context.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/saturating.h"

namespace zelvane::inline base {
namespace {

// Limits can come from outside; this keeps sums of them far from overflowing.
constexpr Duration LONGEST_WAIT = std::chrono::years(10);

Duration bounded(Duration span) { return std::clamp(span, Duration::zero(), LONGEST_WAIT); }

int poll_timeout_ms(std::optional<Duration> remaining) {
  if (!remaining) return -1;
  return saturating_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*remaining).count());
}

}  // namespace

struct Context::JoinedStop {
  struct Forward {
    std::stop_source target;
    void operator()() const { target.request_stop(); }
  };

  JoinedStop(const Context& parent, std::stop_token extra)
      : ancestors(parent.joined_),
        from_parent(parent.stop_, Forward{source}),
        from_extra(std::move(extra), Forward{source}) {}

  std::stop_source source;
  std::shared_ptr<JoinedStop> ancestors;
  std::stop_callback<Forward> from_parent;
  std::stop_callback<Forward> from_extra;
};

Context::Context(std::shared_ptr<const Environment> environment, Clock& clock)
    : environment_(std::move(environment)), clock_(&clock) {}

Context Context::with_stop(std::stop_token stop) const {
  Context narrowed = *this;
  if (stop_.stop_possible()) {
    narrowed.joined_ = std::make_shared<JoinedStop>(*this, std::move(stop));
    narrowed.stop_ = narrowed.joined_->source.get_token();
  } else {
    narrowed.stop_ = std::move(stop);
  }
  return narrowed;
}

Context Context::with_timeout(Duration limit) const {
  Context narrowed = *this;
  narrowed.deadline_ = std::min(now() + bounded(limit), deadline_.value_or(Instant::max()));
  return narrowed;
}

Context Context::detached() const { return Context(environment_, *clock_); }

std::optional<Duration> Context::remaining() const {
  if (!deadline_) return std::nullopt;
  return bounded(*deadline_ - now());
}

Result<void> Context::check() const {
  if (cancelled()) return fail(ErrorKind::Cancelled, "operation cancelled");
  if (expired()) return fail(ErrorKind::TimedOut, "operation timed out");
  return {};
}

Result<void> Context::sleep_for(Duration pause) const {
  TRY(check());
  clock_->sleep_until(*with_timeout(pause).deadline_, stop_);
  return check();
}

Result<void> Context::poll(std::span<pollfd> descriptors) const {
  const Descriptor alarm(eventfd(0, EFD_CLOEXEC));
  if (!alarm) return fail_with_errno();
  const std::stop_callback wake(stop_, [&] { eventfd_write(alarm.get(), 1); });

  std::vector<pollfd> watched(descriptors.begin(), descriptors.end());
  watched.push_back({alarm.get(), POLLIN, 0});
  for (;;) {
    TRY(check());
    const int ready = ::poll(watched.data(), watched.size(), poll_timeout_ms(remaining()));
    if (ready < 0 && errno != EINTR) return fail_with_errno();
    if (ready > 0 && watched.back().revents == 0) break;
  }
  std::copy_n(watched.begin(), descriptors.size(), descriptors.begin());
  return {};
}

}  // namespace zelvane::inline base
