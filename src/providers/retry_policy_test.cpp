/*
 * Checks how the status, the words and the body of a provider's refusal become an ErrorKind, and
 * how long a retry then waits. Most tests walk a table of inputs beside the result expected, and
 * print the input when a row fails, so a new wording is covered by adding a row. The wordings go
 * through `refusal_kind` with status 400, since at other statuses the words are mostly not read,
 * and the numbers in them are then asked for through `allowed_output_maximum` or
 * `named_context_counts`. The two readings are tied: `refusal_kind` asks for a context limit
 * before an output limit, so a change in how one is read can move rows of the other.
 */
#include "providers/retry_policy.h"

#include "providers/size_refusal.h"
#include "testing/expect.h"

namespace zelvane::providers {
namespace {

using std::chrono::milliseconds;

// The words and the body stay neutral in the table, so that the status alone decides. The two
// calls after it show where words count for nothing: a 413 is a ContextLimit before its page is
// read, and a 403 is Refused.
TEST(RetryPolicy, TheStatusDecidesWhetherTryingAgainCanHelp) {
  // The 404 is Refused because no body comes with it to say that the model is unknown. A 400 and a
  // 422 fall through to InvalidRequest, as the words name neither a window nor an output maximum.
  const std::pair<int, ErrorKind> cases[] = {
      {400, ErrorKind::InvalidRequest}, {401, ErrorKind::Refused},
      {403, ErrorKind::Refused},        {404, ErrorKind::Refused},
      {422, ErrorKind::InvalidRequest}, {429, ErrorKind::RateLimited},
      {500, ErrorKind::Unavailable},    {503, ErrorKind::Unavailable},
      {413, ErrorKind::ContextLimit}};
  for (const auto& [status, kind] : cases) {
    EXPECT_EQ(refusal_kind(status, "The provider says no"), kind) << status;
    // The kind goes through `may_succeed_later` on its own, without the status, so this holds the
    // two functions together: of these rows only RateLimited and Unavailable may be tried again. A
    // ContextLimit may not, since the same request would be as large the second time.
    EXPECT_EQ(may_succeed_later(Error("x", kind)), status == 429 || status >= 500) << status;
  }
  // A proxy's page for a body too large for it is made smaller by compacting, as a window is.
  EXPECT_EQ(refusal_kind(413,
                         "<html><head><title>413 Request Entity Too Large</title></head>"
                         "<body><center><h1>413 Request Entity Too Large</h1></center>"),
            ErrorKind::ContextLimit);
  // With a 400 the same words give ContextLimit. A 403 returns Refused before the words are looked
  // at, so that a request that is not permitted does not lead to compacting.
  EXPECT_EQ(refusal_kind(403, "prompt is too long: 210000 tokens > 200000 maximum"),
            ErrorKind::Refused);
}

// `read_retry_after` takes the clock as an argument, so a fixed time makes the dates exact:
// 07:28:03 is three seconds after NOW_MS and gives 3000 ms.
TEST(RetryPolicy, ReadsRetryAfterInSecondsOrAsADate) {
  // Wed, 21 Oct 2015 07:28:00 GMT
  constexpr std::int64_t NOW_MS = 1'445'412'480'000;
  // Seconds are tried first, then the date. 07:27:00 lies 60000 ms before NOW_MS, and the negative
  // difference is raised to 0: a wait of zero, which differs from no value at all. "-1" is no
  // unsigned number and no date. The last row begins with a whole date, but is refused because
  // text is left over after "GMT".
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

// The pause is the larger of the backoff and the wait asked for, after that wait is cut to
// LONGEST_REQUESTED_WAIT. The backoff itself is not cut.
TEST(RetryPolicy, WaitsAtLeastWhatWasAskedForUpToAMinute) {
  using namespace std::chrono_literals;
  // `set_retry_after` changes this same object, so the order of the checks matters: each one sees
  // the wait that was set last.
  Error limited("limited", ErrorKind::RateLimited);
  // No wait is set yet, which counts as 0, so the backoff stands.
  EXPECT_EQ(pause_before_retry(limited, 1s), 1s);
  EXPECT_EQ(pause_before_retry(limited.set_retry_after(2s), 1s), 2s);
  // The 2 s set just above still hold here, and the longer backoff of 4 s wins over them.
  EXPECT_EQ(pause_before_retry(limited, 4s), 4s);
  // The 3600 s are first cut to 60 s, and only then compared with the backoff of 1 s.
  EXPECT_EQ(pause_before_retry(limited.set_retry_after(3600s), 1s), 60s);
  // What a step of the way adds keeps the kind and the wait.
  EXPECT_EQ(pause_before_retry(limited.wrapped("outer").prefixed("step"), 1s), 60s);
}

// Of an invalid request the words are asked in turn: a context limit first, then an output
// maximum, and InvalidRequest when neither is found.
TEST(RetryPolicy, AnInvalidRequestSaysWhetherItOverflowedOrAskedForTooMuchOutput) {
  // The capitals in "Maximum Context Length" show that case does not matter. The last row names
  // the output and says "too large", but gives no number to serve as a maximum, and "max_tokens"
  // names neither the prompt nor the context, so it stays an InvalidRequest.
  const std::pair<std::string_view, ErrorKind> overflows[] = {
      {"prompt is too long: 210000 tokens > 200000 maximum", ErrorKind::ContextLimit},
      {"The input token count (1048577) exceeds the maximum number of tokens allowed (1048576).",
       ErrorKind::ContextLimit},
      {"This model's Maximum Context Length is 8192 tokens.", ErrorKind::ContextLimit},
      {R"({"code":"context_length_exceeded"})", ErrorKind::ContextLimit},
      {"max_tokens: too large", ErrorKind::InvalidRequest},
  };
  for (const auto& [words, kind] : overflows) EXPECT_EQ(refusal_kind(400, words), kind) << words;
  // Only a refusal of the request's contents says so: the words of a 500 decide nothing.
  EXPECT_EQ(refusal_kind(500, "prompt is too long"), ErrorKind::Unavailable);

  // The result is the first number above zero that is a bound and has the output named beside it
  // or earlier in its sentence. In "max_tokens: 131072 > 128000" the first number follows no
  // comparison and is passed over, while 128000 follows ">" and is taken. In "[1, 8192]" the 1 is
  // no bound, and 8192 is one because it closes a range. "max_tokens 64000 is too large" has a
  // number, but only the one that was asked for.
  const std::pair<std::string_view, std::optional<std::uint64_t>> maxima[] = {
      {"max_tokens is too large: 16400. This model supports at most 16384 completion tokens, "
       "whereas you provided 16400.",
       16384},
      {"max_tokens: 131072 > 128000, which is the maximum allowed number of output tokens for "
       "claude-opus-4-6",
       128000},
      {"Invalid max_tokens value, the valid range of max_tokens is [1, 8192]", 8192},
      {"Range of max_tokens should be [1, 8192]", 8192},
      {"The parameter max_tokens specified in the request is not valid: integer above maximum "
       "value, expected a value <= 32768, but got 64000 instead",
       32768},
      // A bound of the output, in words that no service above uses.
      {"Input validation error: `max_new_tokens` must be <= 4096. Given: 8192", 4096},
      {"max_tokens must be less than or equal to 8192", 8192},
      {"The requested max_output_tokens (70000) exceeds the maximum (65536)", 65536},
      {"max_completion_tokens should be between 1 and 16384", 16384},
      {"num_predict cannot exceed 4096", 4096},
      {"prompt is too long: 210000 tokens > 200000 maximum", std::nullopt},
      {"max_tokens: 0 > 0", std::nullopt},
      // A bound of something else, in a refusal that names the output too.
      {"temperature must be <= 2 when max_tokens is set", std::nullopt},
      {"max_tokens 64000 is too large", std::nullopt},
  };
  for (const auto& [words, maximum] : maxima) {
    EXPECT_EQ(allowed_output_maximum(words), maximum) << words;
    // A row with a maximum must also get past the test for a context limit, which comes first. The
    // rows without one are left out because their kinds differ: "prompt is too long" is a
    // ContextLimit.
    if (maximum) {
      EXPECT_EQ(refusal_kind(400, words), ErrorKind::OutputLimit) << words;
    }
  }
}

// A number takes its sense from the nearest telling word in its clause, or else from what it is
// compared with. The numbers are read from left to right, and a later one may lean on an earlier:
// in "input token count (1048577) exceeds ... (1048576)" the first is read as the input, and the
// second is the window because an input is compared with it.
TEST(RetryPolicy, AContextRefusalTellsTheWindowAndTheInputAsTheServerCounted) {
  using Counts = std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>;
  // Each row gives the window, then the input. In "190000 + 16000 > 200000" the terms take the
  // senses named before them in order, input then output, and what a sum is compared with is the
  // window. A total such as "Requested tokens (9000)" holds input and output together, so no input
  // is reported for it. Numbers that name neither are ignored, as the 142 tools and the 400 of
  // "API error (400)" are.
  const std::pair<std::string_view, Counts> cases[] = {
      {"This model's maximum context length is 32768 tokens. However, you requested 73320 tokens "
       "(7784 in the messages, 65536 in the completion).",
       {32768, 7784}},
      {"This model's maximum context length is 32768 tokens. However, you requested 65536 output "
       "tokens and your prompt contains at least 7785 input tokens, for a total of at least 73321 "
       "tokens.",
       {32768, 7785}},
      {"exceed_context_size_error: the request exceeds the available context size, try increasing "
       "it (code: 400) (n_prompt_tokens: 9000) (n_ctx: 8192)",
       {8192, 9000}},
      {"input length and `max_tokens` exceed context limit: 190000 + 16000 > 200000",
       {200000, 190000}},
      {"prompt is too long: 210000 tokens > 200000 maximum", {200000, 210000}},
      {"API error (400): invalid_request_error: prompt is too long: 210000 tokens > 200000 maximum",
       {200000, 210000}},
      {"The input token count (1048577) exceeds the maximum number of tokens allowed (1048576).",
       {1048576, 1048577}},
      {"maximum context length is 128000 tokens. However, your messages resulted in 130000 tokens.",
       {128000, 130000}},
      {R"({"code":"context_length_exceeded"})", {std::nullopt, std::nullopt}},
      // Servers of the same protocol, each in words of its own.
      {"Input validation error: `inputs` tokens + `max_new_tokens` must be <= 32768. Given: 7895 "
       "`inputs` tokens and 65536 `max_new_tokens`",
       {32768, 7895}},
      {"Requested token count exceeds the model's maximum context length of 32768 tokens. You "
       "requested a total of 73431 tokens: 7895 tokens from the input messages and 65536 tokens "
       "for the completion. Please reduce the number of tokens in the input messages or the "
       "completion to fit within the limit.",
       {32768, 7895}},
      {"The input (38879 tokens) is longer than the model's context length (32768 tokens).",
       {32768, 38879}},
      {"The number of tokens to keep from the initial prompt is greater than the context length "
       "(n_keep: 38879 >= n_ctx: 32768). Try to load the model with a larger context length, or "
       "provide a shorter input.",
       {32768, 38879}},
      {"Trying to keep the first 38879 tokens when context the overflows. However, the model is "
       "loaded with context length of only 32768 tokens, which is not enough.",
       {32768, 38879}},
      {"This endpoint's maximum context length is 32768 tokens. However, you requested about 74559 "
       "tokens (9023 of text input, 65536 in the output). Please reduce the length of either one, "
       "or use the \"middle-out\" transform to compress your prompt automatically.",
       {32768, 9023}},
      // Wordings that no server is known to use, read by the same words.
      {"prompt has 40,120 tokens, more than the 32,768 the context window holds", {32768, 40120}},
      {"context window of 16000 tokens: your request of 3000 completion tokens and 15000 prompt "
       "tokens does not fit",
       {16000, 15000}},
      {"max_model_len is 8192 tokens, but the input holds 9001 tokens", {8192, 9001}},
      {"Your message length (40000 tokens) exceeds the model's context size (32768).",
       {32768, 40000}},
      {"Prompt contains 40000 tokens and 0 draft tokens, too large for model with 32768 maximum "
       "context length",
       {32768, 40000}},
      {"This model's maximum context length is 8192 tokens, however you requested 9000 tokens "
       "(8000 in your prompt; 1000 for the completion).",
       {8192, 8000}},
      {"'max_tokens' or 'max_completion_tokens' is too large: 4000. This model's maximum context "
       "length is 4096 tokens and your request has 200 input tokens (4000 > 4096 - 200).",
       {4096, 200}},
      // Thousands grouped by a space, a no-break space or a narrow one.
      {"This model's maximum context length is 32 768 tokens. However, your messages resulted in "
       "40\u00a0000 tokens.",
       {32768, 40000}},
      {"prompt is too long: 210\u202f000 tokens > 200 000 maximum", {200000, 210000}},
      // A bound of the prompt is the window that the prompt is held to.
      {"This model's maximum prompt length is 131072 but the request contains 140000 tokens.",
       {131072, std::nullopt}},
      {"max input tokens: 8192, got 9000 input tokens", {8192, 9000}},
      {"Input validation error: `inputs` must have less than 32768 tokens. Given: 40000",
       {32768, std::nullopt}},
      {"Your request exceeded model token limit: 32768 (requested: 40000)", {32768, std::nullopt}},
      {"Requested tokens (9000) exceed context window of 8192", {8192, std::nullopt}},
      {"you requested 40000 tokens, which exceeds the limit of 32768", {32768, std::nullopt}},
      {"the request exceeds the available context size (n_prompt_tokens: 9000, n_ctx_slot: 8192)",
       {8192, 9000}},
      {"You passed 142 tools and 9000 input tokens; the context window is 8192 tokens.",
       {8192, 9000}},
      // Words that say that the prompt or the context went past its bound, without a count.
      {"Input is too long for requested model.", {std::nullopt, std::nullopt}},
      {"context length exceeded", {std::nullopt, std::nullopt}},
      {"the request exceeds the available context size, try increasing it",
       {std::nullopt, std::nullopt}},
  };
  for (const auto& [words, counts] : cases) {
    // The kind does not depend on the counts: rows with a code alone, or with words such as "Input
    // is too long", are a ContextLimit with both counts absent.
    EXPECT_EQ(refusal_kind(400, words), ErrorKind::ContextLimit) << words;
    const ContextCounts read = named_context_counts(words);
    // Comparing both counts as a pair also catches a number that landed in the wrong one of the
    // two.
    EXPECT_EQ(Counts(read.window, read.input), counts) << words;
  }
}

// The opposite of the test before: refusals that speak of lengths, maxima or "too long" and still
// must not lead to compacting.
TEST(RetryPolicy, ARefusalThatCountsNoTokensOrOnlyTheOutputIsNoWindow) {
  // "length" alone is a word of the window, so "maximum length 128" would give a window of 128. It
  // is dropped because its sentence counts no tokens. In "max_tokens: 64000 > 32000" the tokens
  // are counted, but the number compared is an output, so 32000 is no window and is left to be
  // read as the output maximum.
  const std::pair<std::string_view, ErrorKind> cases[] = {
      {"Invalid 'tools': array too long. Expected an array with maximum length 128, but got an "
       "array with length 142 instead. (param: tools) (code: array_above_max_length)",
       ErrorKind::InvalidRequest},
      {"Invalid 'messages[2].tool_calls[0].id': string too long. Expected a string with maximum "
       "length 40, but got a string with length 64 instead.",
       ErrorKind::InvalidRequest},
      {"Invalid 'tools[0].function.name': string does not match pattern. Expected a string that "
       "matches the pattern '^[a-zA-Z0-9_-]{1,64}$'.",
       ErrorKind::InvalidRequest},
      {"* GenerateContentRequest.tools[0].function_declarations[12].name: Invalid function name. "
       "Must start with a letter or an underscore. Must be alphameric (a-z, A-Z, 0-9), underscores "
       "(_), dots (.), colons (:) or dashes (-), with a maximum length of 64.",
       ErrorKind::InvalidRequest},
      {"max_tokens is too large: 16400. This model supports at most 16384 completion tokens, "
       "whereas you provided 16400.",
       ErrorKind::OutputLimit},
      {"max_tokens: 131072 > 128000, which is the maximum allowed number of output tokens for "
       "claude-opus-4-6",
       ErrorKind::OutputLimit},
      {R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: 64000 > )"
       R"(32000, which is the maximum allowed number of output tokens for scripted-model"}})",
       ErrorKind::OutputLimit},
      {"The parameter max_tokens specified in the request is not valid: integer above maximum "
       "value, expected a value <= 32768, but got 64000 instead",
       ErrorKind::OutputLimit},
      {"Invalid 'messages[2].content': string too long. Expected a string with maximum length "
       "10485760, but got a string with length 20000000 instead.",
       ErrorKind::InvalidRequest},
      {"Invalid 'input': string too long.", ErrorKind::InvalidRequest},
      {"max_tokens is too large", ErrorKind::InvalidRequest},
      {"tool_call_id length 64 exceeds 40 characters", ErrorKind::InvalidRequest},
      {"Input validation error: `max_new_tokens` must be <= 4096. Given: 8192",
       ErrorKind::OutputLimit},
  };
  for (const auto& [words, kind] : cases) {
    EXPECT_EQ(refusal_kind(400, words), kind) << words;
    const ContextCounts read = named_context_counts(words);
    // Any window or input found here would by itself turn the refusal into a ContextLimit.
    EXPECT_FALSE(read.window || read.input) << words;
  }
  // In a window refusal the output is what was asked, and no cap.
  EXPECT_EQ(read_size_counts("Given: 7895 `inputs` tokens and 65536 `max_new_tokens`").output,
            65536U);
}

// A message must name the model, unless a code says `model_not_found`. "not found" in the message
// is enough only with a 404, since a 400 may say it of something else, such as a function among
// the model's tools.
TEST(RetryPolicy, OnlyTheApisOwnErrorThatNamesTheModelSaysThatItIsUnknown) {
  // The rows that fail do so for different reasons: the web page and the plain sentence are no
  // JSON object, though both hold "model" and "not found"; "Method not found." and "Not Found"
  // carry a fitting code but no model. They then fall back to what their status gives, Refused for
  // a 404 and InvalidRequest for a 400.
  const std::tuple<int, std::string_view, ErrorKind> cases[] = {
      {404,
       R"({"error":{"code":404,"message":"models/gemini-3-pro is not found for API version )"
       R"(v1beta, or is not supported for generateContent.","status":"NOT_FOUND"}})",
       ErrorKind::UnknownModel},
      // Inside a stream, the error object alone.
      {404, R"({"code":404,"message":"models/gemini-3-pro is not found","status":"NOT_FOUND"})",
       ErrorKind::UnknownModel},
      {404,
       R"({"error":{"message":"The model `gpt-9` does not exist or you do not have access to )"
       R"(it.","type":"invalid_request_error","param":null,"code":"model_not_found"}})",
       ErrorKind::UnknownModel},
      {404, R"({"type":"error","error":{"type":"not_found_error","message":"model: claude-x"}})",
       ErrorKind::UnknownModel},
      {404, R"({"error":"model \"qwen9\" not found, try pulling it first"})",
       ErrorKind::UnknownModel},
      {400, R"({"error":{"message":"vendor/gpt-9 is not a valid model ID","code":400}})",
       ErrorKind::UnknownModel},
      {400, R"({"error":{"message":"Model Not Exist","type":"invalid_request_error"}})",
       ErrorKind::UnknownModel},
      // Google's page for a path outside the API names the path, which holds "models".
      {404,
       "<html><p>The requested URL <code>/models/gemini-3-pro:streamGenerateContent</code> was "
       "not found on this server.</p></html>",
       ErrorKind::Refused},
      {404, "No model is served at /models/x: not found", ErrorKind::Refused},
      {404, R"({"error":{"code":404,"message":"Method not found.","status":"NOT_FOUND"}})",
       ErrorKind::Refused},
      {404, R"({"type":"error","error":{"type":"not_found_error","message":"Not Found"}})",
       ErrorKind::Refused},
      {400, R"({"error":{"message":"Function x is not found in the model's tools"}})",
       ErrorKind::InvalidRequest},
  };
  for (const auto& [status, body, kind] : cases) {
    // The words passed here say nothing, so only the status and the body can decide.
    EXPECT_EQ(refusal_kind(status, "words", body), kind) << body;
  }
}

// An error inside a reply has no status of its own to go by, so its type alone gives the kind. A
// context limit is looked for first, by the same `names_context_limit` that reads a refusal's
// words.
TEST(RetryPolicy, AnErrorInsideAReplyIsKnownByItsType) {
  // Both spellings are covered, lower case with underscores and the capitals of "UNAVAILABLE".
  // "invalid_request_error" is in neither list and becomes Other, not InvalidRequest, and Other is
  // not tried again.
  const std::pair<std::string_view, ErrorKind> cases[] = {
      {"server_error", ErrorKind::Unavailable},
      {"overloaded_error", ErrorKind::Unavailable},
      {"UNAVAILABLE", ErrorKind::Unavailable},
      {"rate_limit_exceeded", ErrorKind::RateLimited},
      {"context_length_exceeded", ErrorKind::ContextLimit},
      {"invalid_request_error", ErrorKind::Other}};
  for (const auto& [type, kind] : cases) EXPECT_EQ(error_type_kind(type), kind) << type;
}

}  // namespace
}  // namespace zelvane::providers
