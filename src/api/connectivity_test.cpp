#include "api/connectivity.h"

#include "testing/expect.h"
#include "testing/http_server.h"
#include "testing/sandbox.h"

namespace zelvane::api {
namespace {

using namespace zelvane::testing;

TEST(Connectivity, GivesUpAfterAMinute) {
  Sandbox sandbox;
  const HttpServer server([](const ReceivedRequest&, Reply& reply) {
    reply.send(429, R"({"error":{"message":"Slow down"}})");
  });
  const CoreConnectivityResult result =
      must(check_provider_connectivity("", "xai", server.url(), "key", "m", sandbox.context()));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "Connection timeout (60s)");
  EXPECT_GE(result.latency_ms, 60'000U);
}

}  // namespace
}  // namespace zelvane::api
