#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/result.h"

namespace zelvane::testing {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The value of a result that must be one; otherwise the test ends with the error's text.
template <class T>
T must(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().describe());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The error of a result that must be one.
template <class T>
Error error_of(const Result<T>& result) {
  if (result) throw std::runtime_error("expected a failure");
  return result.error();
}

}  // namespace zelvane::testing
