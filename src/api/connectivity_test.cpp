/*
 * Runs the connectivity check against a local server that answers with status 429, and expects the
 * provider's message in the result.
 */
#include "api/connectivity.h"

#include "testing/expect.h"
#include "testing/http_server.h"
#include "testing/sandbox.h"

namespace zelvane::api {
namespace {

using namespace zelvane::testing;

TEST(Connectivity, AProviderThatLimitsTheRateSaysSoAtOnce) {
  Sandbox sandbox;
  const HttpServer server([](const ReceivedRequest&, Reply& reply) {
    reply.send(429, R"({"error":{"message":"Slow down"}})");
  });
  const CoreConnectivityResult result =
      must(check_provider_connectivity("", "xai", server.url(), "key", "m", sandbox.context()));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "status code 429 Too Many Requests: Slow down");
  // A single request shows that the check did not retry after the 429.
  EXPECT_EQ(server.requests().size(), 1U);
}

}  // namespace
}  // namespace zelvane::api
