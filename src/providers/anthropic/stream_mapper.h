#pragma once

#include <memory>

#include "providers/protocol.h"

namespace zelvane::providers::anthropic {

// Where a request goes. The two word their errors differently.
enum class Endpoint { Official, Compatible };

// Turns the events of one reply into chunks. Thinking is dropped, and stop reasons stay in the
// provider's words. The stream ends at "message_stop" or at its first error.
std::unique_ptr<StreamMapper> make_stream_mapper(Endpoint endpoint);

}  // namespace zelvane::providers::anthropic
