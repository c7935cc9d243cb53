#include "api/session_id.h"

#include <fmt/core.h>

#include "base/clock.h"
#include "base/random.h"
#include "base/text.h"

namespace zelvane::api {

std::string create_session_id() {
  constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  return fmt::format("sess_{}_{}", unix_time_ms(), to_ascii_lower(random_text(8, ALPHABET)));
}

std::vector<std::string> generate_random_lines() {
  return {"Legacy function kept for compatibility"};
}

}  // namespace zelvane::api
