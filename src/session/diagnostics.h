#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace zelvane::session {

class Session;

// Text that was scrubbed already, as a summary is before it is cut: the record writes it as it is.
// Every other text of a record is scrubbed as the record is written.
struct Scrubbed {
  std::string_view text;
};

// One member of a diagnostic record. It only refers to its text, so it costs next to nothing when
// the log is off.
struct Detail {
  using Value =
      std::variant<std::nullptr_t, bool, std::uint32_t, std::uint64_t, std::string_view, Scrubbed>;

  std::string_view key;
  Value value;
};

using Details = std::vector<Detail>;

template <class T>
Detail::Value or_null(const std::optional<T>& value) {
  return value ? Detail::Value(*value) : nullptr;
}

// Writes one line of JSON at info level: the event, the session's state and `extra`. Thread-safe.
void log_session_event(Session& session, std::string_view event, Details extra = {});

}  // namespace zelvane::session
