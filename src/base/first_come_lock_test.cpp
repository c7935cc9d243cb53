/*
 * Six places join in order, one gives up, and threads started in another order must still be
 * served by place.
 */
#include "base/first_come_lock.h"

#include <thread>

#include "testing/expect.h"
#include "testing/sandbox.h"

namespace zelvane {
namespace {

using namespace testing;

TEST(FirstComeLock, IsGrantedInTheOrderOfJoiningNotOfWaiting) {
  Sandbox sandbox;
  const Context context = sandbox.context();
  FirstComeLock lock;
  std::vector<FirstComeLock::Place> places;
  for (int index = 0; index < 6; ++index) places.push_back(lock.join());

  std::stop_source impatient;
  impatient.request_stop();
  // The moved place is a temporary, gone at the end of this statement, so the later places are not
  // held up by it.
  EXPECT_FALSE(
      FirstComeLock::Place(std::move(places[2])).wait(context.with_stop(impatient.get_token())));

  std::vector<int> order;
  {
    // Leaving this block joins the threads, so `order` is complete when it is checked.
    std::vector<std::jthread> threads;
    for (const int index : {5, 4, 3, 1, 0}) {
      threads.emplace_back([&, index] {
        FirstComeLock::Place place = std::move(places[index]);
        if (place.wait(context)) order.push_back(index);
      });
    }
  }
  EXPECT_THAT(order, ElementsAre(0, 1, 3, 4, 5));
}

}  // namespace
}  // namespace zelvane
