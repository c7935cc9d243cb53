#pragma once

#include <string>

#include "base/json_view.h"
#include "chat/chunk.h"
#include "net/http.h"
#include "providers/packet_log.h"

// What streamed and whole replies have in common, and the whole ones. Providers differ in what
// they leave out, so everything but "choices" is read leniently.
namespace zelvane::providers::openai {

// A count that is missing or no whole number is 0.
chat::TokenUsage normalize_openai_usage(JsonView usage);

// A provider's "error" member as "type: message (param: p) (code: c)", as far as it has those; for
// a gateway's error that wraps the refusal of the service behind it, that refusal's.
std::string describe_provider_error(JsonView error);

// Why a request got an error status: "status code 401 Unauthorized: " and the provider's words, of
// the kind that `as_refusal` gives it.
Error read_refusal(net::HttpResponse& response, const Context& context);

// The error for an event or a body that is not what the protocol says.
Error undecodable(std::string_view problem);

// Sends a request that is not streamed, once: whether a failure is worth another try is for the
// caller to decide, by its kind.
Result<chat::ChatResponse> fetch_whole_reply(const net::HttpRequest& request, const PacketLog& log,
                                             const Context& context);

}  // namespace zelvane::providers::openai
