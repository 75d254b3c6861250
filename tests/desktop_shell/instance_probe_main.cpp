// One start of a program that keeps to one instance per user, without a window: prints "first" and
// then "shown" when a later start activates it, or "second" when another instance holds the lock.
#include <poll.h>

#include <cstdio>

#include "platform/single_instance.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto claimed = vuvo::platform::SingleInstance::acquire(argv[1]);
  if (!claimed) {
    std::printf("error %s\n", claimed.error().code.c_str());
    return 2;
  }
  if (!*claimed) {
    std::printf("second\n");
    return 0;
  }
  std::printf("first\n");
  std::fflush(stdout);
  pollfd p{(*claimed)->listen_fd(), POLLIN, 0};
  for (int i = 0; i < 100; ++i) {
    if (::poll(&p, 1, 100) == 1 && (*claimed)->accept_activation()) {
      std::printf("shown\n");
      return 0;
    }
  }
  std::printf("never shown\n");
  return 1;
}
