/*
 * Writes whole requests, and also single blocks and tool lists whose text later requests can take
 * in again as BorrowedJson.
 */
#include "providers/anthropic/messages_request.h"

#include "base/variant_codec.h"

namespace zelvane::providers::anthropic {

std::string write_messages_request(const MessagesRequest& request) {
  return write_json_text(request);
}

std::string write_content_block(const ContentBlock& block) { return write_json_text(block); }

std::string write_tool_params(const std::vector<ToolParam>& tools) {
  return write_json_text(tools);
}

}  // namespace zelvane::providers::anthropic
