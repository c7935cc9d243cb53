#include <gmock/gmock.h>

#include <csignal>

int main(int argc, char** argv) {
  // As Node does, which the engine relies on.
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
