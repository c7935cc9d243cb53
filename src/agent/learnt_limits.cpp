/*
 * Keeps, by provider and model, what refused requests revealed, and bends later figures to it.
 * `learn` writes the record; the three readers look it up through `find` and give their argument
 * back where nothing was learnt. Windows and output caps can only lower a figure, while the input
 * scale can move an estimate either way.
 */
#include "agent/learnt_limits.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/saturating.h"

namespace zelvane::agent {
namespace {

// No script takes more than a token a character, where the estimate counts four at the least; and
// an estimate may be as far above a server's count, as for a script whose ratio it does not know.
constexpr double MOST_INPUT_SCALE = 4;
constexpr double LEAST_INPUT_SCALE = 1 / MOST_INPUT_SCALE;

}  // namespace

// The pointer leads into the map, so a later `learn` for the same key changes what it shows.
const LearntLimits::Limits* LearntLimits::find(std::string_view provider_id,
                                               std::string_view model) const {
  const auto found = limits_.find(std::pair(std::string(provider_id), std::string(model)));
  return found == limits_.end() ? nullptr : &found->second;
}

void LearntLimits::learn(std::string_view provider_id, std::string_view model, const Error& refusal,
                         std::uint32_t estimate) {
  const auto key = std::pair(std::string(provider_id), std::string(model));
  if (refusal.is(ErrorKind::OutputLimit)) {
    const auto maximum = refusal.allowed_maximum();
    // The newest maximum replaces the one before, even a smaller one. A zero is ignored and makes
    // no entry.
    if (maximum && *maximum != 0) limits_[key].output_cap = *maximum;
    return;
  }
  if (!refusal.is(ErrorKind::ContextLimit)) return;
  const auto window = refusal.context_window();
  const auto counted = refusal.counted_input();
  // Leaving before the map is touched keeps `find` empty-handed for a model that taught nothing.
  if (!window && !counted) return;
  Limits& learnt = limits_[key];
  if (window) {
    const auto named = saturating_cast<std::uint32_t>(*window);
    // The smallest window named so far wins: 128000, then 32000, then 64000 leaves 32000.
    learnt.window = learnt.window == 0 ? named : std::min(learnt.window, named);
    log::info("[Agent] The server of {} gives it a context window of {} tokens", model, named);
  }
  if (counted) {
    // An estimate of 100000 that the server counted as 150000 gives 1.5; a tenfold count is held
    // to 4. An estimate of 0 divides as 1.
    learnt.input_scale = std::clamp(static_cast<double>(*counted) / std::max(estimate, 1U),
                                    LEAST_INPUT_SCALE, MOST_INPUT_SCALE);
  }
}

std::uint32_t LearntLimits::window_within(std::string_view provider_id, std::string_view model,
                                          std::uint32_t configured) const {
  const Limits* learnt = find(provider_id, model);
  return learnt && learnt->window != 0 ? std::min(configured, learnt->window) : configured;
}

std::uint32_t LearntLimits::scaled_input(std::string_view provider_id, std::string_view model,
                                         std::uint32_t estimate) const {
  const Limits* learnt = find(provider_id, model);
  if (!learnt) return estimate;
  // Rounds up, so a fraction of a token is never lost: 1001 at 1.5 gives 1502. A product beyond 32
  // bits stays at the largest value.
  return saturating_cast<std::uint32_t>(std::ceil(estimate * learnt->input_scale));
}

std::uint64_t LearntLimits::output_within(std::string_view provider_id, std::string_view model,
                                          std::uint64_t output) const {
  const Limits* learnt = find(provider_id, model);
  return learnt && learnt->output_cap ? std::min(output, *learnt->output_cap) : output;
}

}  // namespace zelvane::agent
