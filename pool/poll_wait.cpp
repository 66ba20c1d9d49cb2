#include "pool/poll_wait.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tavo {

PoolResult poll_fd(int fd, short events, std::chrono::milliseconds timeout, Readiness& ready,
                   int wake_fd) {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + timeout;
  ready = Readiness{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - steady_clock::now());
    pollfd p[2]{};
    p[0].fd = fd;
    p[0].events = events;
    p[1].fd = wake_fd;  // a negative descriptor is skipped by poll
    p[1].events = POLLIN;
    const int rc = ::poll(p, 2, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (rc > 0) {
      ready.revents = p[0].revents;
      ready.woken = (p[1].revents & POLLIN) != 0;
      return {};
    }
    if (rc == 0) return PoolResult::fail(PoolFault::kTimedOut, "poll: timed out");
    if (errno == EINTR && left.count() > 0) continue;
    if (errno == EINTR) return PoolResult::fail(PoolFault::kTimedOut, "poll: timed out");
    return PoolResult::fail(PoolFault::kClosed, std::string("poll: ") + std::strerror(errno));
  }
}

}  // namespace tavo
