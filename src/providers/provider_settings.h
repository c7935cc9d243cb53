#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"

namespace zelvane::providers {

// How long a provider may take to accept a connection, and how long it may then stay silent.
inline constexpr std::chrono::seconds PROVIDER_TIME_LIMIT{600};

// What a client is built from. Nothing is checked: a bad value shows in the first request.
struct ProviderSettings {
  std::string provider_id;
  std::string protocol;
  std::string base_url;
  std::string api_key;
  std::string model;
  // The catalog's id for the model, when the configuration names one; otherwise the catalog is
  // asked about `model`.
  std::string model_id;
  double temperature = 0;
  double top_p = 1;
  double frequency_penalty = 0;
  double presence_penalty = 0;
  std::optional<std::string> system_prompt;
  // The window that the engine budgets with, named in a request where the protocol takes one;
  // 0 where it is not known.
  std::uint32_t context_window = 0;
  // The most that a request may ask for; a streamed request may ask for less.
  std::uint64_t output_max_tokens = 0;
  // A reply that keeps arriving is never cut off, however long it takes: a reasoning model or a
  // model on a slow machine may need far longer than this for one answer.
  Duration time_limit = PROVIDER_TIME_LIMIT;
};

}  // namespace zelvane::providers
