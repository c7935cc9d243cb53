#include "session/failure_class.h"

#include <algorithm>
#include <array>
#include <optional>

#include "agent/stream_retry.h"
#include "base/json_view.h"
#include "base/secrets.h"
#include "base/text.h"

namespace zelvane::session {
namespace {

using namespace std::chrono_literals;

std::optional<Duration> parse_seconds(std::string_view text) {
  // Far below what the clock can hold, so that adding it to the present cannot overflow.
  constexpr std::chrono::duration<double> LONGEST = std::chrono::years(100);
  const std::chrono::duration<double> seconds(parse_number<double>(text).value_or(-1));
  const bool usable = seconds.count() >= 0 && seconds < LONGEST;
  return usable ? std::optional(std::chrono::round<Duration>(seconds)) : std::nullopt;
}

std::string_view text_after(std::string_view text, std::string_view marker) {
  const std::size_t found = find_text(text, marker);
  return found == std::string_view::npos ? "" : text.substr(found + marker.size());
}

std::optional<Duration> delay_in_details(std::string_view text) {
  JsonDocument document;
  const JsonView body = document.parse_or_missing(text_after(text, "description: "));
  for (const JsonView detail : body["error"]["details"].elements()) {
    const std::string_view written = detail["retryDelay"].text();
    if (!written.ends_with('s')) continue;
    if (const auto delay = parse_seconds(written.substr(0, written.size() - 1))) return delay;
  }
  return std::nullopt;
}

std::optional<Duration> delay_in_words(std::string_view text) {
  const std::string_view rest = text_after(text, "retry in ");
  const std::size_t unit = rest.find('s');
  return unit == std::string_view::npos ? std::nullopt : parse_seconds(trim(rest.substr(0, unit)));
}

bool only_names_a_step(std::string_view message) {
  constexpr auto STEPS = std::to_array<std::string_view>(
      {"Agent execution failed", "Failed to initiate", "Tool execution", "Error reading"});
  return std::ranges::any_of(STEPS, [&](auto step) { return message.starts_with(step); });
}

}  // namespace

bool is_context_limit(std::string_view text) {
  // Codes first, then the words in which the protocols refuse an over-long request without one.
  return contains_any(
      to_lower(text),
      {"context_limit_exceeded", "context_length_exceeded", "context_window_exceeded",
       "prompt is too long", "exceeds the maximum number of tokens", "maximum context length"});
}

FailureClass classify_failure(std::string_view text) {
  if (contains_any(text, {"code 429", "RESOURCE_EXHAUSTED", "Rate limit"})) {
    return FailureClass::RateLimit;
  }
  if (agent::is_invalid_request(text)) return FailureClass::Final;
  const bool unreached =
      contains_any(to_lower(text), {"failed to initiate llm stream",
                                    "failed to send request to llm api", "error sending request"});
  return unreached ? FailureClass::Connection : FailureClass::Final;
}

Duration retry_delay(std::string_view text) {
  if (const auto delay = delay_in_details(text)) return *delay;
  return delay_in_words(text).value_or(5s);
}

std::string format_delay(Duration delay) {
  struct Unit {
    Duration size;
    int decimals;
    std::string_view suffix;
  };
  for (const auto& [size, decimals, suffix] : {Unit{1s, 9, "s"}, {1ms, 6, "ms"}, {1us, 3, "µs"}}) {
    if (delay < size) continue;
    const std::string number =
        fmt::format("{}.{:0{}}", delay / size, (delay % size) / 1ns, decimals);
    return fmt::format("{}{}", trim_suffixes(trim_suffixes(number, "0"), "."), suffix);
  }
  return fmt::format("{}ns", delay / 1ns);
}

const std::string& error_root_cause(const Error& error) {
  const auto found = std::ranges::find_if_not(error.chain(), only_names_a_step);
  return found == error.chain().end() ? error.message() : *found;
}

std::string error_event_message(const Error& error) {
  // The loop's note on a refused request says only where to look; the provider says why.
  constexpr std::string_view REFUSED = "LLM request rejected";
  const std::vector<std::string>& chain = error.chain();
  const auto root = std::ranges::find_if_not(chain, only_names_a_step);
  if (root == chain.end() || root + 1 == chain.end() || !root->starts_with(REFUSED)) {
    return error_root_cause(error);
  }
  const std::string provider_words = join(std::ranges::subrange(root + 1, chain.end()), ": ");
  return fmt::format("{}: {}", *root, scrub_secrets(provider_words));
}

std::string describe_at_length(const Error& error) {
  const auto& chain = error.chain();
  std::string text = error.message();
  if (chain.size() > 1) text += "\n\nCaused by:";
  for (std::size_t index = 1; index < chain.size(); ++index) {
    const std::string number = chain.size() > 2 ? fmt::format("{}: ", index - 1) : "";
    text += fmt::format("\n    {}{}", number, chain[index]);
  }
  return text;
}

}  // namespace zelvane::session
