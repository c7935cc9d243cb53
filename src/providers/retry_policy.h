#pragma once

#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "net/http.h"

// When a request that a provider did not answer is worth sending again, and after how long. The
// failure's kind and the wait that the provider asked for are set on the Error where its answer is
// read (`as_refusal`), so no caller reads them back from a message.
namespace zelvane::providers {

// A provider that asks for a longer pause is not waited for beyond this.
inline constexpr std::chrono::seconds LONGEST_REQUESTED_WAIT{60};

// `error` as the refusal that `response`, which is not 2xx, stands for: of the kind of its status,
// with the wait that its Retry-After header asks for (seconds or an HTTP date).
Error as_refusal(const Error& error, const net::HttpResponse& response);

// The kind of failure that a response of this status, which is not 2xx, stands for.
ErrorKind refusal_kind(int status);

// What a Retry-After value asks for, measured from `unix_now_ms`; nothing when it is neither a
// number of seconds nor an HTTP date. A date in the past asks for no wait.
std::optional<std::chrono::milliseconds> read_retry_after(std::string_view value,
                                                          std::int64_t unix_now_ms);

// Whether the same request may succeed later: after a rate limit, a failure on the provider's side
// or a connection that could not be made or was lost.
bool may_succeed_later(const Error& error);

// The pause before trying again: `backoff`, or the longer one that the provider asked for, up to
// LONGEST_REQUESTED_WAIT.
Duration pause_before_retry(const Error& error, Duration backoff);

// For the user: "rate limited", "server error" or "network error"; "unknown error" otherwise.
std::string_view name_of_failure(const Error& error);

}  // namespace zelvane::providers
