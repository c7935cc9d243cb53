#include "providers/retry_policy.h"

#include "testing/expect.h"

namespace zelvane::providers {
namespace {

using std::chrono::milliseconds;

TEST(RetryPolicy, TheStatusDecidesWhetherTryingAgainCanHelp) {
  const std::pair<int, ErrorKind> cases[] = {
      {400, ErrorKind::InvalidRequest}, {401, ErrorKind::Refused},
      {403, ErrorKind::Refused},        {404, ErrorKind::Refused},
      {422, ErrorKind::InvalidRequest}, {429, ErrorKind::RateLimited},
      {500, ErrorKind::Unavailable},    {503, ErrorKind::Unavailable}};
  for (const auto& [status, kind] : cases) {
    EXPECT_EQ(refusal_kind(status), kind) << status;
    EXPECT_EQ(may_succeed_later(Error("x", kind)), status == 429 || status >= 500) << status;
  }
}

TEST(RetryPolicy, ReadsRetryAfterInSecondsOrAsADate) {
  // Wed, 21 Oct 2015 07:28:00 GMT
  constexpr std::int64_t NOW_MS = 1'445'412'480'000;
  const std::pair<std::string_view, std::optional<milliseconds>> cases[] = {
      {"2", milliseconds(2000)},
      {" 120 ", milliseconds(120'000)},
      {"Wed, 21 Oct 2015 07:28:03 GMT", milliseconds(3000)},
      {"Wed, 21 Oct 2015 07:27:00 GMT", milliseconds(0)},
      {"-1", std::nullopt},
      {"soon", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:03 GMT and more", std::nullopt}};
  for (const auto& [value, wait] : cases) EXPECT_EQ(read_retry_after(value, NOW_MS), wait) << value;
}

TEST(RetryPolicy, WaitsAtLeastWhatWasAskedForUpToAMinute) {
  using namespace std::chrono_literals;
  Error limited("limited", ErrorKind::RateLimited);
  EXPECT_EQ(pause_before_retry(limited, 1s), 1s);
  EXPECT_EQ(pause_before_retry(limited.set_retry_after(2s), 1s), 2s);
  EXPECT_EQ(pause_before_retry(limited, 4s), 4s);
  EXPECT_EQ(pause_before_retry(limited.set_retry_after(3600s), 1s), 60s);
  // What a step of the way adds keeps the kind and the wait.
  EXPECT_EQ(pause_before_retry(limited.wrapped("outer").prefixed("step"), 1s), 60s);
}

}  // namespace
}  // namespace zelvane::providers
