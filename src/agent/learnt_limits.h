#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace zelvane::agent {

// What the refusals of a session taught about each provider and model: the window that its
// server holds, how the server's count of an input compares with the estimate, and the most
// output that it takes. A turn's requests and the summariser's learn into the same record and
// read from it, so that no refusal is met twice. Not thread-safe: it belongs to one agent.
class LearntLimits {
 public:
  struct Limits {
    std::uint32_t window = 0;  // 0 where no refusal named one.
    double input_scale = 1;    // The server's count of an input over the estimate.
    std::optional<std::uint64_t> output_cap;
  };

  // Nothing where no refusal taught anything of the model.
  const Limits* find(std::string_view provider_id, std::string_view model) const;

  // Keeps what `refusal` says: of a request that did not fit the window, the window and how the
  // server counted the input, whose estimate was `estimate`; of a refused output limit, the most
  // that it named.
  void learn(std::string_view provider_id, std::string_view model, const Error& refusal,
             std::uint32_t estimate);

  // `configured`, or the smaller window that the model's server named.
  std::uint32_t window_within(std::string_view provider_id, std::string_view model,
                              std::uint32_t configured) const;
  // The estimate of an input as the model's server would count it.
  std::uint32_t scaled_input(std::string_view provider_id, std::string_view model,
                             std::uint32_t estimate) const;
  // `output`, or less where the model's provider named a smaller maximum.
  std::uint64_t output_within(std::string_view provider_id, std::string_view model,
                              std::uint64_t output) const;

 private:
  std::map<std::pair<std::string, std::string>, Limits, std::less<>> limits_;
};

}  // namespace zelvane::agent
