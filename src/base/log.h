#pragma once

#include <fmt/core.h>

#include <filesystem>
#include <string_view>

#include "base/result.h"

// The process-wide log. Records are dropped until `install` has succeeded, and every record is
// scrubbed of secrets on its way in. Thread-safe.
namespace zelvane::log {

enum class Level { Off, Error, Warn, Info, Debug, Trace };

// Main goes to "zelvane.log", Sdk to "zelvane-sdk.log".
enum class Channel { Main, Sdk };

// Opens both files in `directory`, with mode 0600. Each rolls over into the folder "archive"
// past 50 MiB. Only the first successful call counts.
Result<void> install(const std::filesystem::path& directory, Level level);

// Ask before building anything costly for a record: arguments are evaluated either way.
bool enabled(Level level);

void vwrite(Channel channel, Level level, fmt::string_view format, fmt::format_args args);

// Writes a record that its writer has scrubbed already, such as one built of values that were
// scrubbed one by one, so that no line is scrubbed twice.
void write_scrubbed(Channel channel, Level level, std::string_view message);

template <class... Args>
void write(Channel channel, Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level)) vwrite(channel, level, format, fmt::make_format_args(args...));
}

template <Level LEVEL, Channel CHANNEL = Channel::Main>
struct Writer {
  template <class... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) const {
    write(CHANNEL, LEVEL, format, std::forward<Args>(args)...);
  }
};

// log::warn("Failed to open {}: {}", name, error);
inline constexpr Writer<Level::Error> error;
inline constexpr Writer<Level::Warn> warn;
inline constexpr Writer<Level::Info> info;
inline constexpr Writer<Level::Debug> debug;
inline constexpr Writer<Level::Trace> trace;

namespace sdk {
inline constexpr Writer<Level::Error, Channel::Sdk> error;
inline constexpr Writer<Level::Warn, Channel::Sdk> warn;
inline constexpr Writer<Level::Info, Channel::Sdk> info;
inline constexpr Writer<Level::Debug, Channel::Sdk> debug;
}  // namespace sdk

}  // namespace zelvane::log
