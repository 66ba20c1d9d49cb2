// The queue between miner threads and the session thread: order kept, the oldest dropped and
// counted when full, and no share lost or doubled when several threads hand over at once.
#include "pool/outbox.h"

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavo {
namespace {

Share numbered(std::uint32_t n) { return Share{1, "j", "00", 0, n}; }

TEST(OutboxTest, KeepsTheNewestInOrderAndCountsWhatItDrops) {
  Outbox outbox;
  const std::uint32_t extra = 6;
  for (std::uint32_t n = 0; n < Outbox::kCapacity + extra; ++n) outbox.push(numbered(n));
  EXPECT_TRUE(outbox.full());
  EXPECT_EQ(outbox.take_overflow(), extra);
  EXPECT_EQ(outbox.take_overflow(), 0u) << "counted once";
  std::deque<Share> taken;
  outbox.take(10, taken);
  EXPECT_FALSE(outbox.full());
  outbox.take(Outbox::kCapacity, taken);
  ASSERT_EQ(taken.size(), Outbox::kCapacity);
  for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i].nonce, extra + i);
  outbox.take(5, taken);
  EXPECT_EQ(taken.size(), Outbox::kCapacity) << "nothing left";
}

TEST(OutboxTest, ConcurrentHandOversArriveExactlyOnce) {
  Outbox outbox;
  constexpr std::uint32_t kThreads = 4;
  constexpr std::uint32_t kEach = 2000;
  std::set<std::uint32_t> seen;
  std::atomic<bool> done{false};
  std::thread taker([&] {
    std::deque<Share> batch;
    while (!done || !batch.empty()) {
      batch.clear();
      outbox.take(64, batch);
      for (const Share& s : batch) EXPECT_TRUE(seen.insert(s.nonce).second) << s.nonce;
    }
  });
  {
    std::vector<std::jthread> workers;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
      workers.emplace_back([&outbox, t] {
        for (std::uint32_t i = 0; i < kEach; ++i) outbox.push(numbered(t * kEach + i));
      });
    }
  }
  done = true;
  taker.join();
  std::deque<Share> rest;
  outbox.take(Outbox::kCapacity, rest);
  for (const Share& s : rest) EXPECT_TRUE(seen.insert(s.nonce).second) << s.nonce;
  EXPECT_EQ(seen.size() + outbox.take_overflow(), kThreads * kEach);
}

}  // namespace
}  // namespace tavo
