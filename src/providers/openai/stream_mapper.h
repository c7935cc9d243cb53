#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_view.h"
#include "providers/openai/settings.h"
#include "providers/protocol.h"

namespace zelvane::providers::openai {

// "OpenAI stream error: `error` (`origin`)", of the same kind and wait, as a stream reports it.
Error stream_error(std::string_view brand, const Error& error, std::string_view origin);

// Turns the events of a streamed chat completion into chunks.
class OpenAiStreamMapper : public StreamMapper {
 public:
  explicit OpenAiStreamMapper(const OpenAiClientSettings& settings);

  void on_event(std::string_view name, std::string_view data, ChunkSink& sink) override;
  void on_close(std::string_view stray_text, ChunkSink& sink, const Context& context) override;
  void on_failure(const Error& error, ChunkSink& sink) override;

 protected:
  // An event was neither a chunk nor an error.
  virtual void on_missing_choices(const Error& error, ChunkSink& sink);

  // Ends the stream, with the refusal that it held if any.
  void finish(ChunkSink& sink);
  bool received_chunk() const { return received_chunk_; }

 private:
  void map_event(JsonView event, ChunkSink& sink);
  void map_choice(JsonView choice, chat::ChatChunk chunk, ChunkSink& sink);
  std::vector<chat::ToolCallPiece> read_pieces(JsonView delta);
  std::uint64_t index_of(JsonView call);
  void end_refused(ChunkSink& sink);
  void report(const Error& error, std::string_view origin, ChunkSink& sink,
              StreamErrorKind kind = StreamErrorKind::Failed) const;

  std::string_view brand_;
  JsonDocument document_;
  bool received_chunk_ = false;
  bool received_finish_reason_ = false;
  std::string refusal_;  // What the model has said of its refusal so far.
  // The latest call that came without an index, and the one it was given.
  std::string unnumbered_id_;
  std::uint64_t unnumbered_index_ = 0;
};

// The coding plan's server closes streams without ceremony, at times before the first chunk. The
// reply is then fetched whole.
class CodingPlanStreamMapper final : public OpenAiStreamMapper {
 public:
  CodingPlanStreamMapper(const OpenAiClientSettings& settings, net::HttpRequest fallback_request);

  void on_close(std::string_view stray_text, ChunkSink& sink, const Context& context) override;

 private:
  void on_missing_choices(const Error& error, ChunkSink& sink) override;
  void fall_back(ChunkSink& sink, const Context& context) const;

  std::string model_;
  net::HttpRequest fallback_request_;
};

}  // namespace zelvane::providers::openai
