/*
 * Reduces an error's chain of messages, which runs from the outermost inwards, to the text that
 * the user or the log gets. The two texts for the user pass over the leading messages that only
 * name a step; the text for the log keeps the whole chain.
 */
#include "session/failure_class.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/text.h"

namespace zelvane::session {
namespace {

bool only_names_a_step(std::string_view message) {
  constexpr auto STEPS = std::to_array<std::string_view>(
      {"Agent execution failed", "Failed to initiate", "Tool execution", "Error reading"});
  return std::ranges::any_of(STEPS, [&](auto step) { return message.starts_with(step); });
}

}  // namespace

const std::string& error_root_cause(const Error& error) {
  const auto found = std::ranges::find_if_not(error.chain(), only_names_a_step);
  // When every message only names a step, the outermost one has to do.
  return found == error.chain().end() ? error.message() : *found;
}

std::string error_event_message(const Error& error) {
  // The loop's note on a refused request says only where to look; the provider says why.
  constexpr std::string_view REFUSED = "LLM request rejected";
  const std::vector<std::string>& chain = error.chain();
  const auto root = std::ranges::find_if_not(chain, only_names_a_step);
  // A refusal that ends the chain has no words after it to add, so it is reported alone. The chain
  // "Agent execution failed", "LLM request rejected", "quota", "retry later" gives "LLM request
  // rejected: quota: retry later".
  if (root == chain.end() || root + 1 == chain.end() || !root->starts_with(REFUSED)) {
    return error_root_cause(error);
  }
  const std::string provider_words = join(std::ranges::subrange(root + 1, chain.end()), ": ");
  return fmt::format("{}: {}", *root, provider_words);
}

std::string describe_at_length(const Error& error) {
  const auto& chain = error.chain();
  std::string text = error.message();
  if (chain.size() > 1) text += "\n\nCaused by:";
  for (std::size_t index = 1; index < chain.size(); ++index) {
    // A single cause goes unnumbered; two causes are numbered 0 and 1.
    const std::string number = chain.size() > 2 ? fmt::format("{}: ", index - 1) : "";
    text += fmt::format("\n    {}{}", number, chain[index]);
  }
  return text;
}

}  // namespace zelvane::session
