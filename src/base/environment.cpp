#include "base/environment.h"

#include <unistd.h>

#include <mutex>

#include "base/text.h"

namespace zelvane::inline base {
namespace {

// Each "NAME=value" followed by a NUL.
std::string raw_environment() {
  std::string raw;
  for (char** entry = environ; entry && *entry; ++entry) raw.append(*entry).push_back('\0');
  return raw;
}

Environment::Variables parse_variables(std::string_view raw) {
  Environment::Variables variables;
  for (const std::string_view entry : split(raw, '\0')) {
    if (const auto equals = entry.find('='); equals != std::string_view::npos) {
      variables.emplace(entry.substr(0, equals), entry.substr(equals + 1));
    }
  }
  return variables;
}

}  // namespace

std::shared_ptr<const Environment> Environment::capture() {
  struct LastCapture {
    std::mutex mutex;
    std::string raw;                                 // Guarded by mutex.
    std::shared_ptr<const Environment> environment;  // Guarded by mutex.
  };
  static auto& last = *new LastCapture;

  std::string raw = raw_environment();
  const std::lock_guard lock(last.mutex);
  if (!last.environment || raw != last.raw) {
    last.environment = std::make_shared<Environment>(parse_variables(raw));
    last.raw = std::move(raw);
  }
  return last.environment;
}

std::optional<std::string_view> Environment::get(std::string_view name) const {
  const auto found = variables_.find(name);
  if (found == variables_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string_view> Environment::non_empty(std::string_view name) const {
  const auto value = get(name);
  return value && !value->empty() ? value : std::nullopt;
}

}  // namespace zelvane::inline base
