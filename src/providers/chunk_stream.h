#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "chat/chunk.h"

namespace zelvane::providers {

class CallReadBack;
class PacketLog;
struct OpenedStream;

// What a failure in a stream means for its reader. Go by this, never by the text: that may quote
// whatever the provider sent.
enum class StreamErrorKind {
  Failed,          // The reply is broken, or the Context gave up (see the Error's own kind).
  MissingChoices,  // One event was neither a chunk nor an error. The reply goes on.
};

struct StreamError {
  StreamErrorKind kind;
  Error error;
};

using StreamItem = tl::expected<chat::ChatChunk, StreamError>;

// A reply that is read from the network as its chunks are asked for. Dropping it ends the request.
// It borrows nothing from the handle or the history. One thread at a time may use it.
class ChatChunkStream {
 public:
  // The calls of each chunk are read back by `read_back`, where it is not null: their names as they
  // come, and the arguments of a tool that needs them read back once the reply has ended, in one
  // last chunk, as only then are they whole.
  ChatChunkStream(OpenedStream opened, PacketLog log,
                  std::shared_ptr<const CallReadBack> read_back = nullptr);
  ChatChunkStream(ChatChunkStream&&) noexcept;
  ChatChunkStream& operator=(ChatChunkStream&&) noexcept;
  ~ChatChunkStream();

  // Waits for the next chunk or error; nothing at the end, and from then on. When the Context gives
  // up, its error is the last item.
  std::optional<StreamItem> next(const Context& context);

  // Each value is the first that an event so far has carried.
  const chat::ReplyMetadata& metadata() const;

 private:
  class Driver;

  // Holds back the arguments of `piece` where they are read back once whole.
  void hold_arguments(chat::ToolCallPiece& piece);
  // The chunk that gives the arguments held back, read back; nothing where none were.
  std::optional<StreamItem> held_arguments();

  // The tool and the arguments so far of each call, by its index, whose arguments are held back.
  struct HeldCall {
    std::string tool;
    std::string arguments;
  };

  std::unique_ptr<Driver> driver_;
  std::shared_ptr<const CallReadBack> read_back_;
  std::map<std::uint64_t, std::optional<HeldCall>> held_calls_;  // Null: a call not held.
};

}  // namespace zelvane::providers
