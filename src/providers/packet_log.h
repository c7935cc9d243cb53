#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "chat/chunk.h"
#include "chat/message.h"

namespace zelvane::providers {

class StreamRedaction;
class ToolDefinitions;

// True while the log level is debug or trace. Ask before building a payload only for the log.
bool packet_log_enabled();

// Records the traffic of one call in "zelvane-packet-PROVIDER.jsonl", one JSON object to a line,
// with secrets masked. Every method returns at once while the packet log is off, and none fails.
// Thread-safe.
class PacketLog {
 public:
  // `provider` and `operation` must last as long as the process.
  PacketLog(std::string_view provider, std::string_view operation, std::string_view api_key,
            const Context& context);

  // For a protocol's client: what went over the wire, as JSON text. Other text is left out.
  void raw_request(std::string_view json) const;
  void raw_event(std::string_view json) const;
  void raw_response(std::string_view json) const { write("raw_response", json); }
  void error(std::string_view message) const;

  // For the handle and its stream: what the caller passed and what it is given.
  void request(chat::HistoryView messages, const ToolDefinitions* tools) const;
  void event(const chat::ChatChunk& chunk) const;
  void response(const chat::ChatResponse& response) const;

  // `error` without the API key, which providers like to quote when they refuse it.
  Error masked(const Error& error) const;

 private:
  struct Streams;

  // `stream`, where given, redacts the payload as the next record of its stream.
  void write(std::string_view direction, std::string_view payload,
             StreamRedaction* stream = nullptr) const;

  std::string_view provider_;
  std::string_view operation_;
  std::string api_key_;
  Context context_;
  // The events of the call so far, shared by the copies of this log.
  std::shared_ptr<Streams> streams_;
};

}  // namespace zelvane::providers
