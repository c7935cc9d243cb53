#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "net/http.h"

namespace zelvane::providers {

// Where a service lists its models, and how: `list_key` names the array of the reply, and
// `id_key` the text of each element that is its id.
struct ModelListing {
  std::string url;
  net::Headers headers;
  std::string_view list_key;
  std::string_view id_key;
};

// The ids of the models that the service lists, in its order, each without a "models/" prefix.
// Elements that declare the methods they support are kept only where those hold "generateContent".
Result<std::vector<std::string>> fetch_model_ids(ModelListing listing, const Context& context);

}  // namespace zelvane::providers
