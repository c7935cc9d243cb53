/*
 * Tidies the two default ids in place, treating an unset id as blank so that both end up unset.
 */
#include "config/runtime_config.h"

#include "base/text.h"

namespace zelvane::config {

void normalize_runtime_defaults(RuntimeConfig& settings) {
  settings.default_provider_id = non_blank(settings.default_provider_id.value_or(""));
  settings.default_model_id = non_blank(settings.default_model_id.value_or(""));
}

}  // namespace zelvane::config
