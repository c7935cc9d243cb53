#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/files.h"

namespace zelvane::testing {

// A clock that runs like the real one but jumps over sleeps. Thread-safe.
class SkippingClock final : public Clock {
 public:
  Instant now() const override { return Clock::now() + skipped(); }
  void sleep_until(Instant wake, const std::stop_token& stop) override;

  void advance(Duration step) { skipped_ += step.count(); }
  // All the time that was jumped over.
  Duration skipped() const { return Duration(skipped_); }

 private:
  std::atomic<Duration::rep> skipped_ = 0;
};

// A temporary home and workspace, removed at the end. The workspace is the current directory
// meanwhile. The environment holds only PATH, HOME, TMPDIR and what the test sets.
class Sandbox {
 public:
  Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox();

  const fs::path& root() const { return root_; }
  fs::path home() const { return root_ / "home"; }
  fs::path workspace() const { return root_ / "workspace"; }

  void set_variable(const std::string& name, std::string value);
  SkippingClock& clock() { return clock_; }
  // With the variables set so far and the skipping clock.
  Context context();

  // A relative path is one in the workspace. `write` creates missing folders.
  fs::path write(const fs::path& path, std::string_view bytes) const;
  std::string read(const fs::path& path) const;

 private:
  fs::path root_;
  fs::path previous_directory_;
  Environment::Variables variables_;
  SkippingClock clock_;
};

}  // namespace zelvane::testing
