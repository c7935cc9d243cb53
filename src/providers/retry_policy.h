#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "net/http.h"

// What a provider's failure means, read once where its answer is read: the kind, the wait that it
// asked for and, for an output limit that it refused, the most it allows. They are set on the Error
// (`as_refusal`), so no caller reads them back from a message.
namespace zelvane::providers {

// A provider that asks for a longer pause is not waited for beyond this.
inline constexpr std::chrono::seconds LONGEST_REQUESTED_WAIT{60};

// `error` as the refusal that `response`, which is not 2xx, stands for: of the kind that its
// status, the provider's `words` and its `body` as sent give (`refusal_kind`), with the wait that
// its Retry-After header asks for (seconds or an HTTP date) and the output maximum that the words
// name. A 404 also names the address asked, as a base URL that leads outside the API is answered
// so.
Error as_refusal(const Error& error, const net::HttpResponse& response, std::string_view words,
                 std::string_view body);

// The kind of failure that a response of this status, which is not 2xx, stands for. An invalid
// request whose `words` say that it did not fit the context window, or asked for more output than
// the model gives, is of those kinds (a 413, too large for the server, always of the first), and a
// 404 or 400 whose `body` says that the model is unknown
// (`names_unknown_model`) of UnknownModel.
ErrorKind refusal_kind(int status, std::string_view words = {}, std::string_view body = {});

// The kind that the type or code of an error a provider sends inside a reply stands for, such as
// "overloaded_error", "server_error" or "rate_limit_exceeded"; Other for one that it does not know.
ErrorKind error_type_kind(std::string_view type);

// Whether a refusal of `status` says, in the API's own form of error (a JSON object, or the error
// object alone as a stream sends it), that the service does not know the model: a code or type
// `model_not_found`; a message that names the model and says "x is not a valid model ID" or
// "model not exist"; and of a 404, or of a code such as `not_found_error` or `NOT_FOUND`, a
// message that names the model ("models/x is not found", "model: x", "model 'x' not found"). A web
// page, or an error that does not name the model, says nothing of it.
bool names_unknown_model(std::string_view body, int status = 404);

// Whether the provider's words say that the request does not fit the model's context window: a
// code that says so, a count of the window or of the input, read by `read_size_counts`, or words
// that say that the prompt or the context went past its bound (`speaks_of_overflow`). A refusal
// that counts no tokens (of the tools offered, the length of an id or a name) never does.
bool names_context_limit(std::string_view words);

// The window and the input, as the server counted them, that a refusal for the context window
// names, each by the words beside it: "maximum context length is 32768 tokens ... (7784 in the
// messages", "n_prompt_tokens: 9000 ... n_ctx: 8192", "`inputs` tokens + `max_new_tokens` must be
// <= 32768. Given: 7895 `inputs` tokens", "n_keep: 38879 >= n_ctx: 32768" and the wordings to come.
struct ContextCounts {
  std::optional<std::uint64_t> window;
  std::optional<std::uint64_t> input;
};
ContextCounts named_context_counts(std::string_view words);

// `error`, and for a context limit with the counts that `words` name set on it.
Error with_context_counts(Error error, std::string_view words);

// The output maximum that a refusal of the output limit asked for names, read by
// `read_output_cap` as a bound of the output in whatever words: "supports at most 16384
// completion tokens", "max_tokens: 131072 > 128000", "the valid range of max_tokens is [1, 8192]",
// "expected a value <= 32768". Nothing when the words refuse no output limit.
std::optional<std::uint64_t> allowed_output_maximum(std::string_view words);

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
