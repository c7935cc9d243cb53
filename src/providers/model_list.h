#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "net/http.h"

namespace zelvane::providers {

// How a service hands out its list a page at a time: the member of a reply that names the page
// after it, and the query member by which that page is asked for. Where `more_key` is given, a
// reply says by that member whether there is a page after it; elsewhere the name's presence says
// so.
struct ModelPaging {
  std::string_view next_key;
  std::string_view next_query;
  std::string_view more_key;
};

// Where a service lists its models, and how: `list_key` names the array of the reply, and
// `id_key` the text of each element that is its id. Without `paging`, the list comes whole.
struct ModelListing {
  std::string url;
  net::Headers headers;
  std::string_view list_key;
  std::string_view id_key;
  std::optional<ModelPaging> paging;
};

// The ids of the models that the service lists, in its order, each without a "models/" prefix,
// from every page of the list. Elements that declare the methods they support are kept only where
// those hold "generateContent".
Result<std::vector<std::string>> fetch_model_ids(ModelListing listing, const Context& context);

}  // namespace zelvane::providers
