#include "pool/connect.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "pool/poll_wait.h"
#include "pool/scope_guard.h"

namespace tavo {
namespace {

// The wait for a connect is cut into real-time slices so that its deadline can be read from the
// session's clock, which tests move by hand.
constexpr std::chrono::milliseconds kConnectSlice{200};

PoolResult failed(const char* call, int error) {
  return PoolResult::fail(PoolFault::kConnect, std::string(call) + ": " + std::strerror(error));
}

// Ok with `fd` a connected non-blocking socket for `addr`.
PoolResult connect_one(const addrinfo& addr, Clock& clock, int& fd) {
  // Close-on-exec: a process started later (a test's pool, a helper) must not keep the
  // connection open after we close it.
  const int s =
      ::socket(addr.ai_family, addr.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, addr.ai_protocol);
  if (s < 0) return failed("socket", errno);
  ScopeGuard close_fd([s] { ::close(s); });
  if (::connect(s, addr.ai_addr, addr.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return failed("connect", errno);
    const Stopwatch watch(clock);
    for (;;) {
      const auto left = kConnectTimeout - watch.elapsed();
      if (left <= std::chrono::milliseconds::zero()) return failed("connect", ETIMEDOUT);
      Readiness ready;
      const PoolResult p = poll_fd(s, POLLOUT, std::min(left, kConnectSlice), ready);
      if (p.ok()) break;
      if (p.fault() != PoolFault::kTimedOut) return PoolResult::fail(PoolFault::kConnect, p.text());
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
      return failed("getsockopt", errno);
    }
    if (so_error != 0) return failed("connect", so_error);
  }
  close_fd.release();
  fd = s;
  return {};
}

}  // namespace

PoolResult connect_first(const addrinfo* list, Clock& clock, int& fd) {
  fd = -1;
  PoolResult last = PoolResult::fail(PoolFault::kConnect, "connect: no address to try");
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    last = connect_one(*a, clock, fd);
    if (last.ok()) return last;
  }
  return last;
}

}  // namespace tavo
