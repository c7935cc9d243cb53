#pragma once

#include "base/context.h"
#include "base/function.h"
#include "base/result.h"

namespace zelvane::api {

// The second half of an asynchronous call. A function that returns a Job runs on the JavaScript
// thread, where it can take its place in line; the Job then runs on a thread of the pool, and its
// result settles the promise.
template <class T>
using Job = UniqueFunction<Result<T>(const Context&)>;

}  // namespace zelvane::api
