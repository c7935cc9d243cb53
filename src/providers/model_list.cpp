/*
 * Asks a service for its models over HTTP and gathers their ids, following the list from page to
 * page. Each round sends one request, parses the reply, keeps the ids that qualify and works out
 * the next page's name from the same reply. A failure on any page fails the whole call, and the
 * ids gathered until then are dropped.
 */
#include "providers/model_list.h"

#include <algorithm>

#include "base/json_view.h"
#include "base/text.h"
#include "net/url.h"
#include "providers/exchange.h"

namespace zelvane::providers {
namespace {

using namespace std::chrono_literals;

// A list is a small answer; a service that takes longer is not waited for.
constexpr Duration LISTING_TIME_LIMIT = 15s;
// 8 MiB, for each page by itself.
constexpr std::size_t MAX_LISTING_BYTES = std::size_t{8} << 20;

bool generates_content(JsonView model) {
  const JsonView methods = model["supportedGenerationMethods"];
  // A model that doesn't declare its methods is kept.
  if (!methods.is_array()) return true;
  const auto elements = methods.elements();
  return std::ranges::any_of(elements,
                             [](JsonView method) { return method.text() == "generateContent"; });
}

// The name of the page after `reply`, where there is one.
std::optional<std::string> next_page(JsonView reply, const ModelPaging& paging) {
  // With a `more_key`, a reply where that member is missing or no boolean counts as the last page,
  // even if it names another.
  if (!paging.more_key.empty() && !reply[paging.more_key].boolean().value_or(false)) {
    return std::nullopt;
  }
  return non_blank(reply[paging.next_key].text());
}

std::string page_url(std::string_view url, const ModelPaging& paging, std::string_view page) {
  // A URL that has a query already, such as "/models?limit=5", is extended with "&".
  const char separator = contains(url, "?") ? '&' : '?';
  return fmt::format("{}{}{}={}", url, separator, paging.next_query, net::percent_encode(page));
}

}  // namespace

Result<std::vector<std::string>> fetch_model_ids(ModelListing listing, const Context& context) {
  // Far more than any service lists; a service that keeps naming pages is not followed for ever.
  constexpr int MOST_PAGES = 50;
  std::vector<std::string> ids;
  std::optional<std::string> page;
  for (int pages = 0; pages < MOST_PAGES; ++pages) {
    net::HttpRequest request{
        .url = page ? page_url(listing.url, *listing.paging, *page) : listing.url,
        .headers = listing.headers};
    request.connect_timeout = LISTING_TIME_LIMIT;
    request.total_timeout = LISTING_TIME_LIMIT;
    request.max_body_bytes = MAX_LISTING_BYTES;
    TRY(net::HttpResponse response, net::send(std::move(request), context));
    if (!response.ok()) return fail("The list of models was refused: {}", response.status_text());
    TRY(const std::string body, read_body(response, context));
    JsonDocument document;
    TRY(const JsonView reply, document.parse(body));
    for (const JsonView model : reply[listing.list_key].elements()) {
      const std::string_view id = model[listing.id_key].text();
      if (is_blank(id) || !generates_content(model)) continue;
      // 7 is the length of "models/". The id is copied into a string of its own, since the reply's
      // document ends with this round.
      ids.emplace_back(id.starts_with("models/") ? id.substr(7) : id);
    }
    auto next = listing.paging ? next_page(reply, *listing.paging) : std::nullopt;
    // `page` still names the page just read, so a service that names it again ends the loop.
    // Longer cycles run until `MOST_PAGES`, and what was gathered is returned without an error.
    if (!next || next == page) break;
    page = std::move(next);
  }
  return ids;
}

}  // namespace zelvane::providers
