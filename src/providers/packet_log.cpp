/*
 * Records the exchange with a provider as lines of JSON, one file for each provider, while debug
 * logging is on. The public methods turn what they are given into JSON text and pass it to write,
 * which parses it, redacts it and appends it with its direction, operation and time. Redaction
 * works on the parsed value, so text that is not valid JSON is dropped and not written as it
 * stands. Streamed events need redaction state that lasts from one event to the next, and this
 * state is shared under a mutex. masked stands apart: it writes nothing, works at any log level
 * and hides the key in an error's messages.
 */
#include "providers/packet_log.h"

#include <fcntl.h>

#include <chrono>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/record.h"
#include "base/secrets.h"
#include "base/text.h"
#include "config/configured_secrets.h"
#include "config/masking.h"
#include "config/paths.h"
#include "providers/redaction.h"
#include "providers/tool_definitions.h"

namespace zelvane::providers {
namespace {

// RFC 3339 in UTC, with as many groups of three digits as the fraction needs.
std::string timestamp() {
  const std::chrono::nanoseconds now(unix_time_ns());
  // Nine digits, padded with zeros, so that whole groups can be cut from the end: 120 ms gives
  // ".120000000" and then ".120". On a full second only "." is left, and it is dropped.
  const std::string fraction = fmt::format(".{:09}", now.count() % std::nano::den);
  const std::string_view digits = trim_suffixes(fraction, "000");
  return fmt::format("{}{}+00:00", format_utc_time(whole_ms(now), "%FT%T"),
                     digits == "." ? "" : digits);
}

// Requests hold these as 32-bit numbers, and the log shows the value that the text stands for.
void widen_sampling_values(Json& request) {
  for (const char* key : {"temperature", "top_p", "frequency_penalty", "presence_penalty"}) {
    const auto value = request.find(key);
    // A temperature of 0.7 is logged as about 0.699999988, the nearest 32-bit value. Whole numbers
    // are left alone.
    if (value != request.end() && value->is_number_float()) *value = double{value->get<float>()};
  }
}

// One write to a file opened for appending, so that lines of concurrent calls stay whole.
Result<void> append_line(const fs::path& path, std::string_view line) {
  // A file created here can be read and written by its owner only, since the records hold whole
  // conversations.
  TRY(const Descriptor file, open_file(path, O_WRONLY | O_CREAT | O_APPEND, 0600));
  return write_all(file, line);
}

}  // namespace

// Events and raw events are two streams: the same text may come in pieces in each.
struct PacketLog::Streams {
  explicit Streams(const std::string& api_key) : events(api_key), raw_events(api_key) {}

  std::mutex mutex;
  StreamRedaction events;      // Guarded by mutex.
  StreamRedaction raw_events;  // Guarded by mutex.
};

bool packet_log_enabled() { return log::enabled(log::Level::Debug); }

// The redaction state is built from the trimmed key, so api_key_ has to be declared before
// streams_. Being held by a shared pointer, the state is common to all copies of a log, and a key
// split between events is followed whichever copy logs them.
PacketLog::PacketLog(std::string_view provider, std::string_view operation,
                     std::string_view api_key, const Context& context)
    : provider_(provider),
      operation_(operation),
      api_key_(trim(api_key)),
      context_(context),
      streams_(std::make_shared<Streams>(api_key_)) {
  config::remember_key(api_key_);
}

void PacketLog::raw_request(std::string_view json) const {
  // write tests this again, but testing here spares the parsing when the log is off.
  if (!packet_log_enabled()) return;
  auto request = parse_json(json);
  if (!request) return;
  widen_sampling_values(*request);
  write("raw_request", dump_json(*request));
}

void PacketLog::error(std::string_view message) const {
  if (!packet_log_enabled()) return;
  write("error", JsonWriter().begin_object().member("message", message).end_object().take());
}

// A null `tools` is logged as null, which keeps it apart from an empty list.
void PacketLog::request(chat::HistoryView messages, const ToolDefinitions* tools) const {
  if (!packet_log_enabled()) return;
  write("request",
        fmt::format(R"({{"messages":{},"tools":{}}})", chat::write_messages_json(messages),
                    tools ? tools->text() : "null"));
}

void PacketLog::raw_event(std::string_view json) const {
  if (packet_log_enabled()) write("raw_event", json, &streams_->raw_events);
}

void PacketLog::event(const chat::ChatChunk& chunk) const {
  if (packet_log_enabled()) write("event", write_json_text(chunk), &streams_->events);
}

void PacketLog::response(const chat::ChatResponse& response) const {
  if (packet_log_enabled()) write("response", write_json_text(response));
}

Error PacketLog::masked(const Error& error) const {
  // A service may quote the key back as an address or JSON text writes it.
  const std::vector<std::string> forms = quoted_forms(api_key_);
  const auto hidden = [&](std::string text) {
    // Each form is hidden in the result of the one before, so a text that quotes the key in
    // several ways loses them all.
    for (const std::string& form : forms) text = config::hide_secret(text, form);
    return text;
  };
  const std::vector<std::string>& chain = error.chain();
  // The chain runs from the outermost message to the innermost, so it is rebuilt from its end. For
  // "a", "b", "c" the error is retold as "c", then wrapped in "b" and then in "a", which restores
  // the order.
  Error result = error.retold(hidden(chain.back()));
  for (auto message = chain.rbegin() + 1; message != chain.rend(); ++message) {
    result = result.wrapped(hidden(*message));
  }
  return result;
}

void PacketLog::write(std::string_view direction, std::string_view payload,
                      StreamRedaction* stream) const {
  if (!packet_log_enabled()) return;
  auto value = parse_json(payload);
  const auto directory = config::ensure_log_dir(context_.environment());
  // Logging must not disturb the call it records, so without valid JSON or a directory the record
  // is left out and no error is raised.
  if (!value || !directory) return;
  // One event may hold just a part of a key, so it is judged together with those before it. Other
  // payloads are whole and need no state. The lock covers the redaction only, not the write to the
  // file.
  if (stream) {
    const std::lock_guard lock(streams_->mutex);
    stream->redact(*value);
  } else {
    redact_json(*value, api_key_);
  }

  JsonWriter record;
  record.begin_object().member("direction", direction).member("operation", operation_);
  record.member("payload", *value).member("provider", provider_).member("timestamp", timestamp());
  const fs::path path = *directory / fmt::format("zelvane-packet-{}.jsonl", provider_);
  // The line break is joined to the record first, so that both go out in the same append. A
  // failure is only noted in the debug log.
  if (const auto written = append_line(path, record.end_object().take() + '\n'); !written) {
    log::sdk::debug("Failed to write packet log: {}", written.error());
  }
}

}  // namespace zelvane::providers
