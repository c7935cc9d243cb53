/*
 * Masks secrets in JSON with one recursive walk that both entry points share. A member with a
 * secret name is replaced outright; any other string goes through the caller's scrubber and then
 * has its query masked. `redact_json` treats each string by itself, while `StreamRedaction` keeps
 * a scrubber for each place from one record to the next.
 */
#include "providers/redaction.h"

#include "base/json.h"
#include "base/secrets.h"
#include "base/text.h"
#include "config/masking.h"

namespace zelvane::providers {
namespace {

using config::MASK;

std::string redact_query_part(std::string_view part) {
  // Without an equals sign `find` gives `npos` and the whole part is the key, so `token` becomes
  // `token=***`.
  const std::string_view key = part.substr(0, part.find('='));
  return is_secret_name(key) ? fmt::format("{}={}", key, MASK) : std::string(part);
}

// Whatever follows the first question mark counts as a query, in prose too.
std::string redact_query(std::string text) {
  const std::size_t mark = text.find('?');
  if (mark == std::string::npos) return text;
  std::vector<std::string> parts;
  for (const std::string_view part : split(std::string_view(text).substr(mark + 1), '&')) {
    parts.push_back(redact_query_part(part));
  }
  return text.substr(0, mark + 1) + join(parts, "&");
}

// Walks `value`, giving each string to `scrub` with its place: the keys and indices that lead to
// it.
template <typename Scrub>
void redact_strings(Json& value, std::string& place, const Scrub& scrub) {
  const std::size_t length = place.size();
  if (auto* text = value.get_ptr<Json::string_t*>()) {
    *text = redact_query(scrub(place, *text));
  } else if (auto* elements = value.get_ptr<Json::array_t*>()) {
    for (std::size_t index = 0; index < elements->size(); ++index) {
      place.append(fmt::format("/{}", index));
      redact_strings((*elements)[index], place, scrub);
      // Cuts the place back to the parent's, so that the next element is `/list/1` and not
      // `/list/0/1`.
      place.resize(length);
    }
  } else if (auto* members = value.get_ptr<Json::object_t*>()) {
    for (auto& [key, member] : *members) {
      if (is_secret_name(key)) {
        member = MASK;
        continue;
      }
      place.append("/").append(key);
      redact_strings(member, place, scrub);
      place.resize(length);
    }
  }
}

}  // namespace

void redact_json(Json& value, std::string_view secret) {
  std::string place;
  redact_strings(value, place, [&](std::string_view, std::string_view text) {
    return scrub_secrets(config::hide_secret(text, secret));
  });
}

void StreamRedaction::redact(Json& record) {
  std::string place;
  redact_strings(record, place, [&](std::string_view at, std::string_view text) {
    auto scrubber = texts_.find(at);
    // A place seen for the first time starts a scrubber, which must stay in the map to see the
    // later pieces of its text.
    if (scrubber == texts_.end()) scrubber = texts_.emplace(at, StreamScrubber()).first;
    return scrubber->second.next(config::hide_secret(text, secret_));
  });
}

}  // namespace zelvane::providers
