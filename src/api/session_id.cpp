/*
 * Session ids come from the shared timestamped id helper; the other call answers with fixed text.
 */
#include "api/session_id.h"

#include "base/random.h"

namespace zelvane::api {

std::string create_session_id() { return timestamped_id("sess", 8); }

std::vector<std::string> generate_random_lines() {
  return {"Legacy function kept for compatibility"};
}

}  // namespace zelvane::api
