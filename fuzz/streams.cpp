/*
 * Turns arbitrary bytes into the events of a provider's streamed reply and checks what the mappers
 * make of them. Three targets decode the bytes as server-sent events, while ollama_stream makes an
 * event of each line. map_events then hands the events to a mapper in order, closes the stream if
 * none of them ended it, and checks the items left in the sink.
 */
#include <algorithm>
#include <vector>

#include "base/json_view.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/sse.h"
#include "providers/anthropic/stream_mapper.h"
#include "providers/gemini/reply.h"
#include "providers/ollama/reply.h"
#include "providers/openai/stream_mapper.h"
#include "targets.h"

namespace zelvane::fuzz {
namespace {

using Events = std::vector<net::SseEvent>;

// `piece_size` may be 0 only with an empty body, whose loop is never entered; with any other body
// the loop would not advance.
Events decode_in_pieces(std::string_view body, std::size_t piece_size) {
  net::SseDecoder decoder;
  Events events;
  const auto drain = [&] {
    while (auto event = decoder.next()) events.push_back(std::move(*event));
  };
  for (std::size_t at = 0; at < body.size(); at += piece_size) {
    decoder.feed(body.substr(at, piece_size));
    drain();
  }
  decoder.finish();
  drain();
  return events;
}

Events server_sent_events(std::string_view body) {
  const auto same = [](const net::SseEvent& left, const net::SseEvent& right) {
    return left.name == right.name && left.data == right.data;
  };
  Events events = decode_in_pieces(body, body.size());
  // The second size runs from 1 to 7, so a body of 20 bytes is cut into 7, 7 and 6, and a name or
  // a line end can fall across a cut.
  require(std::ranges::equal(events, decode_in_pieces(body, 1 + body.size() % 7), same),
          "the events are the same wherever the body is cut");
  return events;
}

void check_item(const providers::StreamItem& item) {
  if (!item) return require(is_valid_utf8(item.error().error.describe()), "an error is UTF-8");
  require(is_valid_utf8(item->content.value_or("")), "content is UTF-8");
  JsonWriter out;
  item->write_json(out);
  require(JsonDocument().parse(out.take()).has_value(), "a chunk is logged as JSON");
}

void map_events(const Events& events, providers::StreamMapper& mapper) {
  static const Context context = sandbox().context();
  providers::ChunkSink sink(providers::PacketLog("fuzz", "stream", "", context));
  for (const auto& [name, data] : events) {
    // Stands before the skip below, so that blank events and those after the sink's end are
    // checked too.
    require(is_valid_utf8(data), "an event is UTF-8");
    if (!is_blank(data) && !sink.ended()) mapper.on_event(name, data, sink);
  }
  if (!sink.ended()) mapper.on_close("", sink, context);
  while (const auto item = sink.take()) check_item(*item);
}

}  // namespace

void openai_stream(std::string_view bytes) {
  static const providers::openai::OpenAiClientSettings settings(
      providers::choose_client_kind("openai", "openai"), {});
  providers::openai::OpenAiStreamMapper mapper(settings);
  map_events(server_sent_events(bytes), mapper);
}

void anthropic_stream(std::string_view bytes) {
  using providers::anthropic::Endpoint;
  // The length decides, so the same bytes meet the same endpoint again: 10 bytes go to Compatible,
  // 11 to Official.
  const Endpoint endpoint = bytes.size() % 2 ? Endpoint::Official : Endpoint::Compatible;
  map_events(server_sent_events(bytes), *providers::anthropic::make_stream_mapper(endpoint));
}

void gemini_stream(std::string_view bytes) {
  map_events(server_sent_events(bytes), *providers::gemini::make_stream_mapper());
}

void ollama_stream(std::string_view bytes) {
  Events events;
  for (const auto line : split_lines(bytes)) {
    // map_events requires UTF-8 of each event, and no decoder stands between it and the raw bytes
    // here.
    events.push_back({.data = repair_utf8(std::string(line))});
  }
  map_events(events, *providers::ollama::make_stream_mapper());
}

}  // namespace zelvane::fuzz
