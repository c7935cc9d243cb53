#pragma once

#include <span>
#include <string_view>

#include "config/provider_entry.h"

namespace zelvane::agent {

// The first entry of this provider and model name, else the provider's first, else null.
inline const config::RuntimeProviderConfig* find_entry(
    std::span<const config::RuntimeProviderConfig> entries, std::string_view provider_id,
    std::string_view model) {
  const config::RuntimeProviderConfig* first = nullptr;
  for (const auto& entry : entries) {
    if (entry.provider_id != provider_id) continue;
    if (entry.model_name == model) return &entry;
    if (!first) first = &entry;
  }
  return first;
}

}  // namespace zelvane::agent
