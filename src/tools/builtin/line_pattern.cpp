#include "tools/builtin/line_pattern.h"

#include <re2/re2.h>

#include "base/thread_pool.h"

namespace zelvane::tools {
namespace {

// At worst a match takes a step for each byte of the line and each instruction of the expression.
// This many take a fraction of a second.
constexpr std::size_t MAX_UNINTERRUPTED_STEPS = 10'000'000;

struct PendingMatch {
  std::mutex mutex;
  std::condition_variable_any finished;
  std::optional<bool> found;  // Guarded by mutex.
};

// The library cannot be interrupted, so a caller that gives up leaves the match to end by itself.
Result<bool> match_in_background(std::shared_ptr<const RE2> expression, std::string line,
                                 const Context& context) {
  const auto match = std::make_shared<PendingMatch>();
  TRY(run_in_background([match, expression = std::move(expression), line = std::move(line)] {
    const bool found = RE2::PartialMatch(line, *expression);
    const std::lock_guard lock(match->mutex);
    match->found = found;
    match->finished.notify_one();
  }));
  std::unique_lock lock(match->mutex);
  TRY(context.wait(match->finished, lock, [&] { return match->found.has_value(); }));
  return *match->found;
}

}  // namespace

Result<LinePattern> LinePattern::compile(std::string_view pattern, bool literal) {
  RE2::Options options(RE2::Quiet);
  options.set_literal(literal);
  auto expression = std::make_shared<RE2>(std::string(pattern), options);
  if (expression->ok()) return LinePattern(std::move(expression));
  return fail(Error(expression->error())
                  .wrapped(literal ? "Failed to compile literal pattern"
                                   : "Failed to compile regex pattern"));
}

Result<bool> LinePattern::occurs_in(std::string_view line, const Context& context) const {
  TRY(context.check());
  if (line.size() * static_cast<std::size_t>(expression_->ProgramSize()) >
      MAX_UNINTERRUPTED_STEPS) {
    return match_in_background(expression_, std::string(line), context);
  }
  return RE2::PartialMatch({line.data(), line.size()}, *expression_);
}

}  // namespace zelvane::tools
