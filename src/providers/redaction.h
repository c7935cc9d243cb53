#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "base/secrets.h"

// Keeps secrets out of the packet log. It errs towards hiding too much: token counts go as well.
namespace zelvane::providers {

// Puts "***" for the value of every member whose key names a secret (`is_secret_name`), and inside
// every string for `secret` and for the value of each query parameter with such a key. Every string
// goes through `scrub_secrets` as well, as tool arguments and results carry tokens of all kinds.
void redact_json(Json& value, std::string_view secret);

// The same for the records of one stream, in which the strings at one place (the same keys and
// indices) are pieces of one text, such as the deltas of an answer: a secret cut across records
// is hidden as well. Not thread-safe.
class StreamRedaction {
 public:
  explicit StreamRedaction(std::string secret = {}) : secret_(std::move(secret)) {}

  void redact(Json& record);

 private:
  std::string secret_;
  std::map<std::string, StreamScrubber, std::less<>> texts_;  // By the place of the text.
};

}  // namespace zelvane::providers
