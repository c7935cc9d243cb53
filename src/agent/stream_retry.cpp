#include "agent/stream_retry.h"

#include <algorithm>
#include <vector>

#include "base/text.h"

namespace zelvane::agent {
namespace {

struct FailureCategory {
  std::string_view name;
  std::vector<std::string_view> markers;  // In lower case.
  bool may_name_delay = true;             // The server answered, so it may have said when to retry.
};

// In order of precedence.
const std::vector<FailureCategory>& failure_categories() {
  static const auto& categories = *new std::vector<FailureCategory>{
      {"rate limited", {"429", "rate limit", "too many requests"}},
      {"network error", {"connection", "timeout", "timed out"}, false},
      {"server error", {"500", "504", "internal server error", "gateway timeout"}},
      {"auth error", {"401", "unauthorized"}},
      {"bad request", {"400"}},
      {"not found", {"404", "not found"}},
  };
  return categories;
}

// The first word like "20" or "20s" that is too small to be a status code.
std::optional<std::chrono::seconds> named_delay(std::string_view message) {
  for (const std::string_view word : split_words(message)) {
    const auto number = parse_number<unsigned>(trim_suffixes(word, "s"));
    if (number && *number >= 1 && *number < 300) return std::chrono::seconds(*number);
  }
  return std::nullopt;
}

}  // namespace

bool is_invalid_request(std::string_view message) {
  return contains_any(to_lower(message),
                      {"invalid_request_error", "invalid_parameter_error", "bad request"});
}

std::optional<StreamRetry> plan_stream_retry(std::string_view message, int earlier_retries) {
  if (is_invalid_request(message)) return std::nullopt;
  const std::string lowered = to_lower(message);

  std::optional<std::string_view> name;
  bool may_name_delay = false;
  for (const FailureCategory& category : failure_categories()) {
    if (!contains_any(lowered, category.markers)) continue;
    if (!name) name = category.name;
    may_name_delay |= category.may_name_delay;
  }
  const std::chrono::seconds back_off(1 << earlier_retries);
  return StreamRetry{.category = name.value_or("unknown error"),
                     .delay = may_name_delay ? named_delay(message).value_or(back_off) : back_off};
}

}  // namespace zelvane::agent
