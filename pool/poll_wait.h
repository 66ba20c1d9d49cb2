// The one place the pool client waits on a socket: poll of one descriptor with a bound, in real
// time, optionally beside a wake-up descriptor that another thread signals (Waker). A signal
// never cuts a wait short: it resumes for the time left. Stateless; any thread may call it.
#pragma once

#include <chrono>

#include "pool/result.h"

namespace tavo {

// What a successful poll_fd saw.
struct Readiness {
  short revents = 0;   // events reported for the descriptor
  bool woken = false;  // the wake-up descriptor was readable
};

// Polls `fd` for `events` and, when `wake_fd` >= 0, `wake_fd` for input, for at most `timeout`.
// Ok with `ready` filled when either was ready; kTimedOut when neither was within the bound;
// kClosed (with the failing call named) when poll itself failed.
PoolResult poll_fd(int fd, short events, std::chrono::milliseconds timeout, Readiness& ready,
                   int wake_fd = -1);

}  // namespace tavo
