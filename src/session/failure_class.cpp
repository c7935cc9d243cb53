#include "session/failure_class.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/secrets.h"
#include "base/text.h"

namespace zelvane::session {
namespace {

using namespace std::chrono_literals;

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
