// tavo::Outbox is where miner threads leave shares for the pool client's session thread, the only
// thread that writes to the pool. It holds at most kCapacity shares: when it is full, the oldest
// waiting share is dropped (the newest is the likeliest to still count) and counted as an
// overflow. A full outbox means the connection has not taken a share for a long while; the
// session thread reports the overflow count once the outbox has room again, or after a minute
// of staying full.
//
// Threads: any number of miner threads call push; the session thread calls take and
// take_overflow. One mutex guards the queue and is held only to move shares in or out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "base/sync.h"
#include "work/share_sink.h"

namespace tavo {

class Outbox {
 public:
  static constexpr std::size_t kCapacity = 1024;

  // Queues `share`, dropping the oldest waiting one when full.
  void push(const Share& share) TAVO_EXCLUDES(mutex_);

  // Moves up to `limit` of the oldest waiting shares, in order, to the back of `out`.
  void take(std::size_t limit, std::deque<Share>& out) TAVO_EXCLUDES(mutex_);

  // True while a push would drop a share.
  bool full() const TAVO_EXCLUDES(mutex_);

  // How many shares wait.
  std::size_t waiting() const TAVO_EXCLUDES(mutex_);

  // Shares dropped for want of room since the last call.
  std::uint64_t take_overflow() TAVO_EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::deque<Share> waiting_ TAVO_GUARDED_BY(mutex_);
  std::uint64_t overflow_ TAVO_GUARDED_BY(mutex_) = 0;
};

}  // namespace tavo
