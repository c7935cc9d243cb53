#pragma once

// What the host and the keeper (keeper/keeper.cpp) say to each other over the socket that is the
// keeper's standard input. Both ends are built together, so the layout is the machine's own.

#include <cstdint>

namespace zelvane::inline base::keeping {

// The keeper's program, beside the module.
inline constexpr char PROGRAM_NAME[] = "zelvane-keeper";

enum class Request : std::uint32_t {
  // Starts a child. The header carries its standard streams, and its folder when `has_folder`, as
  // descriptors; the body, after it, is the program, the directory to go to from that folder
  // (empty for none), then
  // `arguments` and `variables` strings, each ended by a NUL. The reply carries a descriptor that
  // becomes readable (its other end closes) once the child has ended.
  Launch = 1,
  // Reaps `pid`, one of the children started here, which the host has seen end.
  Reap = 2,
};

struct RequestHeader {
  Request kind = Request::Launch;
  std::int32_t pid = 0;
  std::uint32_t arguments = 0;
  std::uint32_t variables = 0;
  std::uint32_t has_folder = 0;
  std::uint32_t body_bytes = 0;
};

// The answer to each request, and the keeper's first word: its pid, and as `error` why it could
// not become the reaper of orphaned descendants, or 0.
struct Reply {
  std::int32_t pid = 0;
  std::int32_t error = 0;   // An errno value; 0 when all went well.
  std::int32_t status = 0;  // For Reap: the status as waitpid gives it.
};

inline constexpr std::uint32_t MAX_BODY_BYTES = 64U << 20;
inline constexpr int MAX_DESCRIPTORS = 4;

}  // namespace zelvane::inline base::keeping
