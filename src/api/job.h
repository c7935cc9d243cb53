#pragma once

#include <concepts>
#include <utility>

#include "base/context.h"
#include "base/function.h"
#include "base/result.h"

namespace zelvane::api {

// The second half of an asynchronous call. A function that returns a Job runs on the JavaScript
// thread, where it can take its place in line; the Job then runs on a thread of the pool, and its
// result settles the promise.
template <class T>
class Job {
 public:
  template <std::invocable<const Context&> Work>
  Job(Work work) : work_(std::move(work)) {}

  // A job that only fails, so that `TRY` in the first half rejects the promise.
  Job(Failure failure)
      : work_([failure = std::move(failure)](const Context&) { return failure; }) {}

  Result<T> run(const Context& context) const { return work_(context); }

 private:
  UniqueFunction<Result<T>(const Context&)> work_;
};

// For a call that has done everything on the JavaScript thread.
inline Job<void> already_done() {
  return [](const Context&) { return Result<void>(); };
}

}  // namespace zelvane::api
