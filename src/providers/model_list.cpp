#include "providers/model_list.h"

#include <algorithm>

#include "base/json_view.h"
#include "base/text.h"
#include "providers/exchange.h"

namespace zelvane::providers {
namespace {

using namespace std::chrono_literals;

// A list is a small answer; a service that takes longer is not waited for.
constexpr Duration LISTING_TIME_LIMIT = 15s;
constexpr std::size_t MAX_LISTING_BYTES = std::size_t{8} << 20;

bool generates_content(JsonView model) {
  const JsonView methods = model["supportedGenerationMethods"];
  if (!methods.is_array()) return true;
  const auto elements = methods.elements();
  return std::ranges::any_of(elements,
                             [](JsonView method) { return method.text() == "generateContent"; });
}

}  // namespace

Result<std::vector<std::string>> fetch_model_ids(ModelListing listing, const Context& context) {
  net::HttpRequest request{.url = std::move(listing.url), .headers = std::move(listing.headers)};
  request.connect_timeout = LISTING_TIME_LIMIT;
  request.total_timeout = LISTING_TIME_LIMIT;
  request.max_body_bytes = MAX_LISTING_BYTES;
  TRY(net::HttpResponse response, net::send(std::move(request), context));
  if (!response.ok()) return fail("The list of models was refused: {}", response.status_text());
  TRY(const std::string body, read_body(response, context));
  JsonDocument document;
  TRY(const JsonView reply, document.parse(body));
  std::vector<std::string> ids;
  for (const JsonView model : reply[listing.list_key].elements()) {
    const std::string_view id = model[listing.id_key].text();
    if (is_blank(id) || !generates_content(model)) continue;
    ids.emplace_back(id.starts_with("models/") ? id.substr(7) : id);
  }
  return ids;
}

}  // namespace zelvane::providers
