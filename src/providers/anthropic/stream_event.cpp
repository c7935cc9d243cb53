#include "providers/anthropic/stream_event.h"

#include "base/lenient_record.h"

namespace zelvane::providers::anthropic {
namespace {

event::Error parse_stream_error(std::string_view data, JsonDocument& document) {
  event::Error event{.error = {.type = "error", .message = std::string(data)}};
  if (const auto root = document.parse(data)) read_leniently(*root, event);
  return event;
}

}  // namespace

bool event::read_leniently(JsonView source, Error& into) {
  const JsonView nested = source["error"];
  into.error.type = (nested.is_object() ? nested : source)["type"].text();
  into.error.message = "Unknown Anthropic error";
  for (const JsonView message : {nested["message"], nested, source["message"]}) {
    if (base::read_leniently(message, into.error.message)) break;
  }
  return true;
}

Result<std::optional<StreamEvent>> parse_stream_event(std::string_view name, std::string_view data,
                                                      JsonDocument& document) {
  std::optional<StreamEvent> event;
  if (name == event::Ping::TAG) {
    event = event::Ping{};
  } else if (name == event::Error::TAG) {
    event = parse_stream_error(data, document);
  } else {
    TRY(const JsonView root, document.parse(data));
    read_leniently(root, event);
  }
  return event;
}

std::string write_stream_event(const StreamEvent& event) { return write_json_text(event); }

}  // namespace zelvane::providers::anthropic
